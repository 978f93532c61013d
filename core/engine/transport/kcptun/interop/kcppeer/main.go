// The KCP test peer: Reed-Solomon parity from the library the tunnel's FEC must match, and a
// KCP + smux echo server over a plain datagram layer (no crypt header), which the packaged
// tunnel programs do not offer.
//
//	kcppeer rs DATA PARITY      reads DATA hex lines, prints PARITY hex lines
//	kcppeer echo DS PS SMUXVER  prints "listening HOST:PORT", echoes every stream
//	kcppeer body BYTES          prints "listening HOST:PORT", sends BYTES to every TCP client
//	kcppeer relay TARGET LOSS MS  prints "listening HOST:PORT", relays UDP to TARGET and back,
//	                            dropping LOSS (0..1) of the datagrams and delaying each by MS
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/klauspost/reedsolomon"
	kcp "github.com/xtaci/kcp-go"
	"github.com/xtaci/smux"
)

func fail(f string, a ...interface{}) {
	fmt.Fprintf(os.Stderr, f+"\n", a...)
	os.Exit(1)
}

func atoi(s string) int {
	n, err := strconv.Atoi(s)
	if err != nil {
		fail("bad number %q", s)
	}
	return n
}

func rs(data, parity int) {
	enc, err := reedsolomon.New(data, parity)
	if err != nil {
		fail("%v", err)
	}
	shards := make([][]byte, data+parity)
	sc := bufio.NewScanner(os.Stdin)
	sc.Buffer(make([]byte, 1<<20), 1<<20)
	for i := 0; i < data; i++ {
		if !sc.Scan() {
			fail("want %d shards", data)
		}
		b, err := hex.DecodeString(strings.TrimSpace(sc.Text()))
		if err != nil {
			fail("%v", err)
		}
		shards[i] = b
	}
	for i := data; i < data+parity; i++ {
		shards[i] = make([]byte, len(shards[0]))
	}
	if err := enc.Encode(shards); err != nil {
		fail("%v", err)
	}
	for i := data; i < data+parity; i++ {
		fmt.Println(hex.EncodeToString(shards[i]))
	}
}

func echo(ds, ps, ver int) {
	l, err := kcp.ListenWithOptions("127.0.0.1:0", nil, ds, ps)
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("listening %s\n", l.Addr().String())
	os.Stdout.Sync()
	cfg := smux.DefaultConfig()
	cfg.Version = ver
	cfg.MaxFrameSize = 8192
	cfg.MaxStreamBuffer = 2097152
	cfg.KeepAliveInterval = 10 * time.Second
	for {
		s, err := l.AcceptKCP()
		if err != nil {
			fail("%v", err)
		}
		s.SetStreamMode(true)
		s.SetWriteDelay(false)
		s.SetNoDelay(0, 30, 2, 1)
		s.SetWindowSize(128, 512)
		s.SetMtu(1350)
		go func(c net.Conn) {
			sess, err := smux.Server(c, cfg)
			if err != nil {
				c.Close()
				return
			}
			for {
				st, err := sess.AcceptStream()
				if err != nil {
					sess.Close()
					return
				}
				go func(st *smux.Stream) {
					io.Copy(st, st)
					st.Close()
				}(st)
			}
		}(s)
	}
}

func body(n int64) {
	l, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("listening %s\n", l.Addr().String())
	os.Stdout.Sync()
	buf := make([]byte, 65536)
	r := rand.New(rand.NewSource(1))
	r.Read(buf)
	for {
		c, err := l.Accept()
		if err != nil {
			fail("%v", err)
		}
		go func(c net.Conn) {
			defer c.Close()
			left := n
			for left > 0 {
				k := int64(len(buf))
				if k > left {
					k = left
				}
				if _, err := c.Write(buf[:k]); err != nil {
					return
				}
				left -= k
			}
		}(c)
	}
}

// One UDP socket faces the clients; each client address gets its own socket towards the target.
func relay(target string, loss float64, delay time.Duration) {
	front, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	taddr, err := net.ResolveUDPAddr("udp", target)
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("listening %s\n", front.LocalAddr().String())
	os.Stdout.Sync()
	var mu sync.Mutex
	rng := rand.New(rand.NewSource(5))
	drop := func() bool {
		mu.Lock()
		defer mu.Unlock()
		return rng.Float64() < loss
	}
	send := func(c net.PacketConn, b []byte, to net.Addr) {
		if drop() {
			return
		}
		if delay <= 0 {
			c.WriteTo(b, to)
			return
		}
		p := append([]byte(nil), b...)
		time.AfterFunc(delay, func() { c.WriteTo(p, to) })
	}
	backs := map[string]net.PacketConn{}
	buf := make([]byte, 2048)
	for {
		n, from, err := front.ReadFrom(buf)
		if err != nil {
			fail("%v", err)
		}
		back, ok := backs[from.String()]
		if !ok {
			back, err = net.ListenPacket("udp", "127.0.0.1:0")
			if err != nil {
				fail("%v", err)
			}
			backs[from.String()] = back
			go func(back net.PacketConn, client net.Addr) {
				b := make([]byte, 2048)
				for {
					n, _, err := back.ReadFrom(b)
					if err != nil {
						return
					}
					send(front, b[:n], client)
				}
			}(back, from)
		}
		send(back, buf[:n], taddr)
	}
}

func main() {
	if len(os.Args) < 2 {
		fail("usage: kcppeer rs|echo|body|relay ...")
	}
	switch os.Args[1] {
	case "rs":
		rs(atoi(os.Args[2]), atoi(os.Args[3]))
	case "echo":
		echo(atoi(os.Args[2]), atoi(os.Args[3]), atoi(os.Args[4]))
	case "body":
		body(int64(atoi(os.Args[2])))
	case "relay":
		loss, err := strconv.ParseFloat(os.Args[3], 64)
		if err != nil {
			fail("bad loss %q", os.Args[3])
		}
		relay(os.Args[2], loss, time.Duration(atoi(os.Args[4]))*time.Millisecond)
	default:
		fail("unknown mode %q", os.Args[1])
	}
}
