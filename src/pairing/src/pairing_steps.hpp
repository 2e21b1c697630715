// The state steps of confirming a pairing and revoking a device, apart from
// their relay calls, so they can be tested over fake stores. Any thread; each
// takes the Remote state lock itself and must not be called while holding it.
#pragma once

#include <string>

#include "velmora/common/json.hpp"
#include "velmora/common/result.hpp"

namespace velmora::remote {
class RemoteService;
class RemoteInner;
}  // namespace velmora::remote

namespace velmora::pairing {

// {approve: true, desktop_confirm_token, mobile_public_key, pairing_id,
// route_id}, members in key order.
json::Value confirm_request_body(const std::string& route_id, const std::string& pairing_id,
                                 const std::string& desktop_confirm_token,
                                 const std::string& mobile_public_key);

// Turns the confirmed pairing of `route_id` into a saved device and drops the
// pairing, in one hold of the state lock; returns the new view. "Remote
// pairing changed while confirming" when the pairing of that route is gone.
Result<json::Value> commit_confirmed_pairing(remote::RemoteService& service, std::string route_id,
                                             std::string mobile_public_key, std::string mobile_key_id,
                                             std::string capability_key_id);

// Undoes the capability store of a confirmation whose commit failed. Under the
// state lock, and only while no saved device has this route: two
// confirmations of one pairing may both have stored an entry, and the one that
// lost the commit must not delete the winner's. A failed delete is dropped.
void discard_uncommitted_capability(remote::RemoteInner& inner, const std::string& route_id);

// The revocation body's exact bytes: {"route_id","target_key_id","target_role":"mobile"}.
std::string revocation_request_body(const std::string& route_id, const std::string& target_key_id);

// After the relay revoked the route: removes its device and tasks from
// remote.json, then its capability entry, then its route marks, all in one
// hold of the state lock; returns the new view. When the delete fails the
// device is saved back (best effort) and the delete's text is returned.
Result<json::Value> remove_revoked_device(remote::RemoteInner& inner, const std::string& route_id);

}  // namespace velmora::pairing
