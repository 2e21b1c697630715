// Raw 32-byte Ed25519 and X25519 keys as Node's crypto objects, for the
// independent vector scripts beside this file.
import crypto from 'node:crypto';

const pkcs8 = (prefix, raw) => crypto.createPrivateKey({
  key: Buffer.concat([Buffer.from(prefix, 'hex'), raw]), format: 'der', type: 'pkcs8' });
const rawPublic = (priv) => crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(12);

// An Ed25519 key pair from its 32-byte seed; `pub` is the raw public key.
export function edKeys(seed) {
  const priv = pkcs8('302e020100300506032b657004220420', seed);
  return { priv, pub: rawPublic(priv) };
}

// An X25519 key pair from its 32-byte secret; `pub` is the raw public key.
export function xKeys(secret) {
  const priv = pkcs8('302e020100300506032b656e04220420', secret);
  return { priv, pub: rawPublic(priv) };
}

// An X25519 public key object from its 32 raw bytes.
export const xPublic = (raw) => crypto.createPublicKey({
  key: Buffer.concat([Buffer.from('302a300506032b656e032100', 'hex'), raw]), format: 'der', type: 'spki' });
