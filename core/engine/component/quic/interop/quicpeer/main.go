// The QUIC test peer: a server over Debian's quic-go for the engine's QUIC client tests.
//
// Each stream the client opens names its job in its first byte:
//
//	'e' echo: every byte comes back, FIN after the client's FIN
//	's' source: an 8-byte big-endian count follows; that many bytes of a fixed pattern go out, then FIN
//	    (a write that fails is logged, so tests see the close the client sent)
//	'k' sink: everything up to FIN is read; the SHA-256 and the 8-byte count go back, then FIN
//	'h' hold: nothing is read or written until the client's FIN (keeps a stream open)
//	'z' 0-RTT: one byte, '1' when the connection took early data ('0' otherwise), then an echo
//
// Flags set the limits the tests need: the stream limit, the idle time-out, a fixed
// stateless-reset key (so that a restarted peer resets the old connection), and closing each
// connection with application code 0 after it has been idle for a while. With -doq the
// streams carry DNS queries instead (doq.go), with -doh3 HTTP/3 requests do (doh3.go).
// With -dial it is a client instead (client.go).
package main

import (
	"context"
	"crypto/sha256"
	"crypto/tls"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"io"
	"log"
	"os"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func main() {
	addr := flag.String("addr", "127.0.0.1:0", "listen address")
	cert := flag.String("cert", "", "certificate PEM")
	key := flag.String("key", "", "key PEM")
	streams := flag.Int64("max-streams", 100, "incoming bidirectional streams")
	idle := flag.Duration("idle", 30*time.Second, "idle time-out")
	resetKey := flag.String("reset-key", "", "stateless-reset key (hex, 32 bytes)")
	closeIdle := flag.Duration("close-idle", 0, "close each connection with code 0 after this long without a stream")
	zeroRTT := flag.Bool("zero-rtt", false, "0-RTT: tickets that allow early data, and early data taken (a restarted peer has new ticket keys and so refuses it)")
	doq := flag.Bool("doq", false, "DNS over QUIC: ALPN doq, queries answered from the table in doq.go")
	doh3 := flag.Bool("doh3", false, "DNS over HTTPS on HTTP/3 (doh3.go), a broken TLS service on the TCP port")
	datagrams := flag.Bool("datagrams", false, "take DATAGRAM frames and echo each one (one starting with 'B' and a 2-byte count asks for that many back at once)")
	dial := flag.String("dial", "", "client: the server's host:port")
	job := flag.String("job", "streams", "client: streams, early, replay, datagrams, reset, tokens or idle (client.go)")
	nStreams := flag.Int("streams", 1, "client: streams at once")
	size := flag.Int64("bytes", 1<<20, "client: bytes up each stream")
	count := flag.Int("count", 100, "client: datagrams")
	goOn := flag.String("go-on", "", "client, reset: a file whose existence says the server has restarted")
	var mq masqueOpts
	flag.StringVar(&mq.mode, "masque", "", "MASQUE server: h3 (CONNECT-IP), h2 (CONNECT-IP over HTTP/2) or l4 (CONNECT relay), see masque.go")
	flag.IntVar(&mq.status, "status", 200, "MASQUE: the status of the CONNECT-IP answer")
	flag.BoolVar(&mq.noDatagramSetting, "no-datagram-setting", false, "MASQUE: no H3_DATAGRAM in our SETTINGS")
	flag.StringVar(&mq.tun, "tun", "", "MASQUE: the TUN device behind the tunnel")
	flag.StringVar(&mq.tunAddr, "tun-addr", "10.99.0.1/24", "MASQUE: the TUN device's address")
	flag.IntVar(&mq.tunMTU, "tun-mtu", 1200, "MASQUE: the TUN device's MTU")
	flag.StringVar(&mq.udpEcho, "udp-echo", "", "MASQUE: a UDP echo on this address")
	flag.IntVar(&mq.sourcePort, "source-port", 0, "MASQUE: a TCP source of -bytes on this port, and plain source streams on the QUIC port")
	flag.Parse()
	if *dial != "" {
		os.Exit(runClient(*dial, *job, *nStreams, *size, *count, *goOn, *idle))
	}

	pair, err := tls.LoadX509KeyPair(*cert, *key)
	if err != nil {
		log.Fatal(err)
	}
	tc := &tls.Config{Certificates: []tls.Certificate{pair}, NextProtos: []string{"zup-test"}}
	serveConn := serve
	if *doq {
		tc.NextProtos = []string{"doq"}
		serveConn = serveDoQ
	}
	qc := &quic.Config{MaxIncomingStreams: *streams, MaxIdleTimeout: *idle, EnableDatagrams: *datagrams}
	if mq.mode != "" {
		mq.sourceBytes = *size
		runMasque(*addr, tc, qc, mq)
		return
	}
	if *resetKey != "" {
		k, err := hex.DecodeString(*resetKey)
		if err != nil {
			log.Fatal(err)
		}
		qc.StatelessResetKey = k
	}
	if *doh3 {
		runDoH3(*addr, tc, qc, *closeIdle)
		return
	}
	// Tickets that allow early data come from the early listener only.
	var accept func(context.Context) (quic.Connection, error)
	if *zeroRTT {
		ln, err := quic.ListenAddrEarly(*addr, tc, qc)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Fprintf(os.Stderr, "listening %s (0-RTT)\n", ln.Addr())
		accept = func(ctx context.Context) (quic.Connection, error) { return ln.Accept(ctx) }
	} else {
		ln, err := quic.ListenAddr(*addr, tc, qc)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Fprintf(os.Stderr, "listening %s\n", ln.Addr())
		accept = ln.Accept
	}
	for {
		c, err := accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		if *datagrams {
			go echoDatagrams(c)
		}
		go serveConn(c, *closeIdle)
	}
}

func serve(c quic.Connection, closeIdle time.Duration) {
	for {
		ctx := context.Background()
		var cancel context.CancelFunc
		if closeIdle > 0 {
			ctx, cancel = context.WithTimeout(ctx, closeIdle)
		}
		s, err := c.AcceptStream(ctx)
		if cancel != nil {
			cancel()
		}
		if err != nil {
			if closeIdle > 0 && ctx.Err() != nil {
				c.CloseWithError(0, "idle")
			}
			return
		}
		go job(c, s)
	}
}

func echoDatagrams(c quic.Connection) {
	for {
		m, err := c.ReceiveMessage()
		if err != nil {
			return
		}
		if len(m) == 3 && m[0] == 'B' {
			n := int(binary.BigEndian.Uint16(m[1:]))
			for i := 0; i < n; i++ {
				var b [3]byte
				b[0] = 'b'
				binary.BigEndian.PutUint16(b[1:], uint16(i))
				if c.SendMessage(b[:]) != nil {
					return
				}
			}
			continue
		}
		if c.SendMessage(m) != nil {
			return
		}
	}
}

func job(c quic.Connection, s quic.Stream) {
	defer s.Close()
	var kind [1]byte
	if _, err := io.ReadFull(s, kind[:]); err != nil {
		return
	}
	switch kind[0] {
	case 'e':
		io.Copy(s, s)
	case 'z':
		// Whether this connection's early data was taken, then an echo.
		used := byte('0')
		if c.ConnectionState().TLS.Used0RTT {
			used = '1'
		}
		s.Write([]byte{used})
		io.Copy(s, s)
	case 's':
		var n [8]byte
		if _, err := io.ReadFull(s, n[:]); err != nil {
			return
		}
		left := binary.BigEndian.Uint64(n[:])
		buf := make([]byte, 64*1024)
		for i := range buf {
			buf[i] = byte(i * 7)
		}
		for left > 0 {
			m := uint64(len(buf))
			if left < m {
				m = left
			}
			if _, err := s.Write(buf[:m]); err != nil {
				// How the source ended: the tests read the close the client sent.
				fmt.Fprintf(os.Stderr, "source: %v\n", err)
				return
			}
			left -= m
		}
	case 'k':
		h := sha256.New()
		n, _ := io.Copy(h, s)
		var out [40]byte
		copy(out[:], h.Sum(nil))
		binary.BigEndian.PutUint64(out[32:], uint64(n))
		s.Write(out[:])
	case 'h':
		io.Copy(io.Discard, s)
	}
}
