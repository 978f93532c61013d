// enccheck: a second, independent reading of the VLESS encryption hello's nfs stage, for
// X25519 key chains, written apart from the engine (Go, BLAKE3 and x/crypto from Debian).
//
//	enccheck open <mode> <private keys hex,comma> <file>
//	    reads a client's first bytes from file and prints what the nfs stage holds:
//	    "1rtt keys=1216 padding=<v>" or "0rtt ticket=<hex> rest=<n>"; a failure prints
//	    "error: <why>" and exits 1.
//	enccheck seal <mode> <public keys hex,comma> <1rtt ekfile | 0rtt tickethex> [badhash]
//	    writes a client hello to stdout: 1-RTT with the 1184-byte encapsulation key of ekfile,
//	    an X25519 key and a padding of 100 bytes; 0-RTT with the ticket (no record behind).
package main

import (
	"bytes"
	"crypto/aes"
	"crypto/cipher"
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"errors"
	"fmt"
	"os"
	"strings"

	"golang.org/x/crypto/curve25519"
	"lukechampine.com/blake3"
)

func ctr(key, iv []byte) cipher.Stream {
	k := make([]byte, 32)
	blake3.DeriveKey(k, "VLESS", key)
	b, err := aes.NewCipher(k)
	if err != nil {
		panic(err)
	}
	return cipher.NewCTR(b, iv)
}

type aead struct {
	g     cipher.AEAD
	nonce [12]byte
}

func newAEAD(context, key []byte) *aead {
	k := make([]byte, 32)
	blake3.DeriveKey(k, string(context), key)
	b, _ := aes.NewCipher(k)
	g, _ := cipher.NewGCM(b)
	return &aead{g: g}
}

func (a *aead) step() []byte {
	for i := 11; i >= 0; i-- {
		a.nonce[i]++
		if a.nonce[i] != 0 {
			break
		}
	}
	return a.nonce[:]
}

func (a *aead) seal(p []byte) []byte { return a.g.Seal(nil, a.step(), p, nil) }
func (a *aead) open(c []byte) ([]byte, error) { return a.g.Open(nil, a.step(), c, nil) }

func xor(s cipher.Stream, b []byte) { s.XORKeyStream(b, b) }

func keys(arg string) [][]byte {
	var out [][]byte
	for _, h := range strings.Split(arg, ",") {
		k, err := hex.DecodeString(h)
		if err != nil || len(k) != 32 {
			fail("bad key " + h)
		}
		out = append(out, k)
	}
	return out
}

func fail(why string) {
	fmt.Println("error: " + why)
	os.Exit(1)
}

func open(mode string, privs [][]byte, data []byte) (string, error) {
	if len(data) < 16+64*len(privs)-32 {
		return "", errors.New("short hello")
	}
	iv := data[:16]
	off := 16
	var shared []byte
	var chain cipher.Stream
	for i, priv := range privs {
		pub, _ := curve25519.X25519(priv, curve25519.Basepoint)
		el := data[off : off+32]
		if chain != nil {
			xor(chain, el[:32])
		}
		if mode != "native" {
			xor(ctr(pub, iv), el)
		}
		if el[31]&0x80 != 0 {
			return "", errors.New("top bit set")
		}
		s, err := curve25519.X25519(priv, el)
		if err != nil {
			return "", err
		}
		shared = s
		off += 32
		if i+1 < len(privs) {
			chain = ctr(shared, iv)
			h := data[off : off+32]
			xor(chain, h)
			next, _ := curve25519.X25519(privs[i+1], curve25519.Basepoint)
			want := blake3.Sum256(next)
			if !bytes.Equal(h, want[:]) {
				return "", errors.New("hash chain broken")
			}
			off += 32
		}
	}
	nfs := newAEAD(iv, shared)
	l, err := nfs.open(data[off : off+18])
	if err != nil {
		return "", fmt.Errorf("length block: %w", err)
	}
	off += 18
	switch binary.BigEndian.Uint16(l) {
	case 32:
		t, err := nfs.open(data[off : off+32])
		if err != nil {
			return "", fmt.Errorf("ticket block: %w", err)
		}
		off += 32
		return fmt.Sprintf("0rtt ticket=%x rest=%d", t, len(data)-off), nil
	case 1232:
		k, err := nfs.open(data[off : off+1232])
		if err != nil {
			return "", fmt.Errorf("key block: %w", err)
		}
		off += 1232
		pl, err := nfs.open(data[off : off+18])
		if err != nil {
			return "", fmt.Errorf("padding length: %w", err)
		}
		off += 18
		v := int(binary.BigEndian.Uint16(pl))
		if off+v > len(data) {
			return "", errors.New("short padding")
		}
		p, err := nfs.open(data[off : off+v])
		if err != nil {
			return "", fmt.Errorf("padding: %w", err)
		}
		if !bytes.Equal(p, make([]byte, len(p))) {
			return "", errors.New("padding not zero")
		}
		return fmt.Sprintf("1rtt keys=%d padding=%d", len(k), v+18), nil
	default:
		return "", fmt.Errorf("length %d", binary.BigEndian.Uint16(l))
	}
}

func seal(mode string, pubs [][]byte, rtt, extra string, badHash bool) []byte {
	iv := make([]byte, 16)
	rand.Read(iv)
	out := append([]byte{}, iv...)
	var shared []byte
	var chain cipher.Stream
	for i, pub := range pubs {
		eph := make([]byte, 32)
		rand.Read(eph)
		el, _ := curve25519.X25519(eph, curve25519.Basepoint)
		s, err := curve25519.X25519(eph, pub)
		if err != nil {
			fail(err.Error())
		}
		shared = s
		if mode != "native" {
			xor(ctr(pub, iv), el)
		}
		if chain != nil {
			xor(chain, el[:32])
		}
		out = append(out, el...)
		if i+1 < len(pubs) {
			chain = ctr(shared, iv)
			h := blake3.Sum256(pubs[i+1])
			if badHash {
				h[0] ^= 1
			}
			hb := h[:]
			xor(chain, hb)
			out = append(out, hb...)
		}
	}
	nfs := newAEAD(iv, shared)
	if rtt == "0rtt" {
		t, err := hex.DecodeString(extra)
		if err != nil || len(t) != 16 {
			fail("bad ticket")
		}
		out = append(out, nfs.seal([]byte{0, 32})...)
		return append(out, nfs.seal(t)...)
	}
	ek, err := os.ReadFile(extra)
	if err != nil || len(ek) != 1184 {
		fail("bad encapsulation key file")
	}
	x := make([]byte, 32)
	rand.Read(x)
	xpub, _ := curve25519.X25519(x, curve25519.Basepoint)
	out = append(out, nfs.seal([]byte{0x04, 0xD0})...)
	out = append(out, nfs.seal(append(ek, xpub...))...)
	const v = 100
	out = append(out, nfs.seal([]byte{0, v - 18})...)
	return append(out, nfs.seal(make([]byte, v-34))...)
}

func main() {
	if len(os.Args) >= 5 && os.Args[1] == "open" {
		data, err := os.ReadFile(os.Args[4])
		if err != nil {
			fail(err.Error())
		}
		res, err := open(os.Args[2], keys(os.Args[3]), data)
		if err != nil {
			fail(err.Error())
		}
		fmt.Println(res)
		return
	}
	if len(os.Args) >= 6 && os.Args[1] == "seal" {
		os.Stdout.Write(seal(os.Args[2], keys(os.Args[3]), os.Args[4], os.Args[5], len(os.Args) > 6 && os.Args[6] == "badhash"))
		return
	}
	fail("usage: enccheck open|seal ...")
}
