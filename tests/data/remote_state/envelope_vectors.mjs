// Independent reference for Remote envelopes, written against Node's own
// crypto (no code shared with the desktop). Run: node envelope_vectors.mjs >
// envelope_vectors.json. The labels are the protocol's fixed texts.
import crypto from 'node:crypto';

import { edKeys, xKeys, xPublic } from '../node_keys.mjs';

const L = {
  session: 'velmora-remote-session-hash-v1',
  type: 'velmora-remote-type-hash-v1',
  signature: 'velmora-remote-envelope-signature-v1',
  aad: 'velmora-remote-aad-v1',
  salt: 'velmora-remote-link-salt-v1',
  info: 'velmora-remote-link-key-v1',
};

const b64 = (buf) => Buffer.from(buf).toString('base64url');
const fill = (byte) => Buffer.alloc(32, byte);
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();
const transcript = (parts) => parts.join('\n');
const keyId = (pub) => b64(sha256(pub).subarray(0, 16));
const hash16 = (label, text) => sha256(transcript([label, text])).subarray(0, 16);

const desktop = { id: edKeys(fill(1)), ex: xKeys(fill(101)) };
const phone = { id: edKeys(fill(3)), ex: xKeys(fill(7)) };
const route = b64(fill(53));
const D = { identity: b64(desktop.id.pub), exchange: b64(desktop.ex.pub), keyId: keyId(desktop.id.pub) };
const P = { identity: b64(phone.id.pub), exchange: b64(phone.ex.pub), keyId: keyId(phone.id.pub) };

function linkKey(ownExchangePriv, otherExchangePub) {
  const shared = crypto.diffieHellman({ privateKey: ownExchangePriv, publicKey: xPublic(otherExchangePub) });
  const salt = sha256(transcript([L.salt, route]));
  const info = transcript([L.info, route, D.identity, P.identity, D.exchange, P.exchange]);
  return Buffer.from(crypto.hkdfSync('sha256', shared, salt, Buffer.from(info), 32));
}

// sender: 'desktop' or 'phone'. opts lets a vector bind other values than the
// event's own, or break the tag after signing.
function seal(sender, sequence, nonce, eventJson, opts = {}) {
  const event = JSON.parse(eventJson);
  const me = sender === 'desktop' ? desktop : phone;
  const [S, R] = sender === 'desktop' ? [D, P] : [P, D];
  const session = hash16(L.session, opts.session ?? event.session_id);
  const type = hash16(L.type, opts.type ?? event.type);
  const key = sender === 'desktop' ? linkKey(desktop.ex.priv, phone.ex.pub) : linkKey(phone.ex.priv, desktop.ex.pub);
  const aad = transcript([L.aad, route, S.keyId, R.keyId, S.identity, R.identity, b64(session), b64(type), String(sequence)]);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(Buffer.from(aad));
  let body = Buffer.concat([cipher.update(Buffer.from(eventJson)), cipher.final(), cipher.getAuthTag()]);
  if (opts.breakTag) { body = Buffer.from(body); body[body.length - 1] ^= 1; }
  const sigText = transcript([L.signature, route, S.identity, R.identity, String(sequence), b64(nonce), S.exchange,
    b64(session), b64(type), b64(body)]);
  const signature = crypto.sign(null, Buffer.from(sigText), me.id.priv);
  const envelope = Buffer.concat([Buffer.from('VLR1'), me.ex.pub, session, type, signature, body]);
  return { sequence, nonce: b64(nonce), event_json: eventJson, ciphertext: b64(envelope) };
}

const nonce = (byte) => Buffer.alloc(12, byte);
const ev = (o) => JSON.stringify(Object.assign({ v: 1 }, o));
const taskCreate = ev({ type: 'task.create', event_id: 'evt-1', device_id: P.keyId, session_id: 'session-1',
  created_at: 1700000000000, task_id: 'task-1', content: 'hello' });

const out = {
  route_id: route,
  desktop: D,
  phone: P,
  session_hash_of_session_1: b64(hash16(L.session, 'session-1')),
  type_hash_of_task_create: b64(hash16(L.type, 'task.create')),
  link_key: b64(linkKey(desktop.ex.priv, phone.ex.pub)),
  desktop_to_phone: seal('desktop', 1, nonce(9), ev({ type: 'device.online', event_id: 'evt-d1', device_id: D.keyId,
    session_id: 'session-1', created_at: 1700000000000 })),
  phone_to_desktop: seal('phone', 7, nonce(5), taskCreate),
  phone_bad_tag: seal('phone', 7, nonce(5), taskCreate, { breakTag: true }),
  phone_forbidden_role: seal('phone', 7, nonce(5), ev({ type: 'task.completed', event_id: 'evt-2', device_id: P.keyId,
    session_id: 'session-1', created_at: 1700000000000, task_id: 'task-1' })),
  phone_other_device: seal('phone', 7, nonce(5), ev({ type: 'task.create', event_id: 'evt-3', device_id: D.keyId,
    session_id: 'session-1', created_at: 1700000000000, task_id: 'task-1', content: 'hello' })),
  phone_other_session: seal('phone', 7, nonce(5), taskCreate, { session: 'session-2' }),
  phone_other_type: seal('phone', 7, nonce(5), taskCreate, { type: 'task.cancel' }),
};
process.stdout.write(JSON.stringify(out, null, 2) + '\n');
