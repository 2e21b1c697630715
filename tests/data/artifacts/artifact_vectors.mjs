// Independent reference for encrypted artifact files, written against Node's
// own crypto (no code shared with the desktop). Run: node artifact_vectors.mjs
// > artifact_vectors.json. The labels are the protocol's fixed texts.
import crypto from 'node:crypto';

import { edKeys, xKeys, xPublic } from '../node_keys.mjs';

const L = {
  context: 'velmora-remote-artifact-context-v1',
  salt: 'velmora-remote-artifact-salt-v1',
  key: 'velmora-remote-artifact-key-v1',
  chunk: 'velmora-remote-artifact-chunk-v1',
};
const CHUNK = 65536;

const b64 = (buf) => Buffer.from(buf).toString('base64url');
const fill = (n, byte) => Buffer.alloc(n, byte);
const sha256 = (data) => crypto.createHash('sha256').update(data).digest();
const transcript = (parts) => parts.join('\n');
const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32BE(v); return b; };
const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(v)); return b; };

const desktop = { identity: edKeys(fill(32, 1)).pub, ex: xKeys(fill(32, 101)) };
const phone = { identity: edKeys(fill(32, 3)).pub, ex: xKeys(fill(32, 7)) };
const route = b64(fill(32, 53));
const context = {
  artifact_id: b64(fill(16, 9)),
  remote_session_id: 'session-7',
  task_id: 'task-42',
  file_name: 'résumé 2026.pdf',
  media_type: 'application/pdf',
  expires_at: 1800000000000,
};
const prefix = Buffer.from('0102030405060708', 'hex');

// Plaintext byte i is (31 i + 7) mod 256.
const plaintext = (n) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i++) b[i] = (31 * i + 7) & 0xff; return b; };

function encrypt(plain) {
  const sha = b64(sha256(plain));
  const ctxHash = sha256(transcript([L.context, route, context.artifact_id, context.remote_session_id, context.task_id,
    b64(Buffer.from(context.file_name, 'utf8')), b64(Buffer.from(context.media_type, 'utf8')), String(plain.length),
    sha, String(context.expires_at)]));
  const header = Buffer.concat([Buffer.from('VLA1'), u32(CHUNK), u64(plain.length), prefix, ctxHash]);
  const shared = crypto.diffieHellman({ privateKey: phone.ex.priv, publicKey: xPublic(desktop.ex.pub) });
  const salt = sha256(transcript([L.salt, route, context.artifact_id]));
  const info = transcript([L.key, route, b64(desktop.identity), b64(phone.identity), b64(desktop.ex.pub),
    b64(phone.ex.pub), b64(ctxHash)]);
  const key = Buffer.from(crypto.hkdfSync('sha256', shared, salt, Buffer.from(info), 32));
  const parts = [header];
  const tags = [];
  for (let i = 0, off = 0; off < plain.length; i++, off += CHUNK) {
    const piece = plain.subarray(off, Math.min(off + CHUNK, plain.length));
    const aad = Buffer.concat([header, Buffer.from(transcript([L.chunk, route, context.artifact_id, b64(ctxHash),
      String(i), String(piece.length)]))]);
    const cipher = crypto.createCipheriv('aes-256-gcm', key, Buffer.concat([prefix, u32(i)]));
    cipher.setAAD(aad);
    const ct = Buffer.concat([cipher.update(piece), cipher.final()]);
    const tag = cipher.getAuthTag();
    parts.push(ct, tag);
    tags.push(tag.toString('hex'));
  }
  const file = Buffer.concat(parts);
  return { size: plain.length, sha256: sha, header: header.toString('hex'), tags,
    ciphertext_size: file.length, ciphertext_sha256: b64(sha256(file)) };
}

console.log(JSON.stringify({
  route_id: route,
  desktop_identity_seed: fill(32, 1).toString('hex'),
  desktop_exchange_secret: fill(32, 101).toString('hex'),
  phone_identity_seed: fill(32, 3).toString('hex'),
  phone_exchange_secret: fill(32, 7).toString('hex'),
  phone_identity_key: b64(phone.identity),
  phone_exchange_key: b64(phone.ex.pub),
  nonce_prefix: prefix.toString('hex'),
  ...context,
  vectors: [0, 1, 65536, 65537, 3 * 65536 + 5].map((n) => encrypt(plaintext(n))),
}, null, 1));
