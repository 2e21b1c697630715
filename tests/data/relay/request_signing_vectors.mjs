// Independent reference for signed relay requests, written against Node's own
// crypto (no code shared with the desktop). Run: node request_signing_vectors.mjs >
// request_signing_vectors.json. The label is the protocol's fixed text.
import crypto from 'node:crypto';

const LABEL = 'velmora-relay-auth-v1';
const b64 = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();

function signer(seed) {
  const priv = crypto.createPrivateKey({
    key: Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]), format: 'der', type: 'pkcs8' });
  const pub = crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(12);
  return { priv, pub };
}

function vector(name, seedByte, method, path, routeByte, role, timestamp, nonceByte, body, token) {
  const seed = Buffer.alloc(32, seedByte);
  const { priv, pub } = signer(seed);
  const route = b64(Buffer.alloc(32, routeByte));
  const nonce = b64(Buffer.alloc(16, nonceByte));
  const transcript = [LABEL, method, path, route, role, timestamp, nonce, b64(sha256(Buffer.from(body)))].join('\n');
  const signature = crypto.sign(null, Buffer.from(transcript), priv);
  return {
    name, seed: b64(seed), public_key: b64(pub), method, path, route_id: route, role, timestamp, nonce, body,
    token: b64(Buffer.alloc(32, token)), transcript, signature: b64(signature),
  };
}

console.log(JSON.stringify([
  vector('status check', 1, 'GET', '/v1/routes/status', 53, 'desktop', '1700000000123', 9, '', 2),
  vector('revocation with body', 4, 'POST', '/v1/devices/revoke', 7, 'desktop', '0', 255,
         '{"route_id":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc"}', 3),
], null, 2));
