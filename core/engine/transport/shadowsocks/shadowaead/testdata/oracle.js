// Seals with second implementations, one case a line on standard input:
//   <alg> <key hex> <nonce hex> <ad hex> <plaintext hex>
// and prints the ciphertext followed by its tag, in hex, a line each ("-" for empty fields).
// alg: aegis128l, aegis256 (libsodium, 32-byte tags), gcmsiv (@noble/ciphers, 16-byte tags),
// deoxys (@oasisprotocol/deoxysii, 16-byte tags), aez (the aez package: AEZ v5 with τ = 16
// and the associated data as the one string of its vector).
const sodium = require('libsodium-wrappers-sumo');
const { gcmsiv } = require('@noble/ciphers/aes');
const deoxysii = require('@oasisprotocol/deoxysii');
const aez = require('aez');

const hex = (s) => (s === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(s, 'hex')));

(async () => {
  await sodium.ready;
  const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.trim());
  const out = [];
  for (const line of lines) {
    const [alg, k, n, a, p] = line.trim().split(/\s+/);
    const key = hex(k), nonce = hex(n), ad = hex(a), pt = hex(p);
    let ct;
    if (alg === 'aegis128l') ct = sodium.crypto_aead_aegis128l_encrypt(pt, ad, null, nonce, key);
    else if (alg === 'aegis256') ct = sodium.crypto_aead_aegis256_encrypt(pt, ad, null, nonce, key);
    else if (alg === 'gcmsiv') ct = gcmsiv(key, nonce, ad).encrypt(pt);
    else if (alg === 'deoxys') ct = new deoxysii.AEAD(key).encrypt(nonce, pt, ad);
    else if (alg === 'aez') ct = aez.encrypt(Buffer.from(key), Buffer.from(nonce), [Buffer.from(ad)], 16, Buffer.from(pt));
    else throw new Error('unknown algorithm ' + alg);
    out.push(Buffer.from(ct).toString('hex') || '-');
  }
  process.stdout.write(out.join('\n') + '\n');
})().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
