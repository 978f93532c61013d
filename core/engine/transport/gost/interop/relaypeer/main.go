// relaypeer: the server halves the relay client and the gost-plugin carrier talk to, over the
// smux, WebSocket and TLS libraries Debian packages, for tests.
//
// Relay server (-relay ADDR): every TCP connection (inside TLS with -cert and -key; one smux
// session, version 1, whose every stream is served, with -mux) carries one relay request:
// version 1, command (0x01 TCP, 0x81 UDP), a u16 features length and the features, each a
// type, a u16 data length and the data (1 user: u8 length, name, u8 length, password; 2
// address: type 1, 3 or 4, the address, u16 port; 4 network: u16 0 TCP or 1 UDP). A request
// without an address goes to -forward. With -user u:p a request without those credentials is
// answered status 2. A target that cannot be dialled is answered status 6; else status 0 with
// the three feature bytes of -answer-features, then TCP bytes as they are, or UDP datagrams
// each with a u16 length. Every request is logged as one line:
//   request cmd=0x01 user=u:p addr=127.0.0.1:80 network=0 sni=h.test alpn=[] mux=true
//
// Plug-in server (-ws ADDR -ss ADDR): a WebSocket endpoint on -path (inside TLS with -cert and
// -key); each WebSocket is one smux session (with -mux) whose streams, or the WebSocket itself,
// are piped to the Shadowsocks server at -ss.
package main

import (
	"crypto/tls"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/xtaci/smux"
)

var (
	relayAddr  = flag.String("relay", "", "serve relay requests on this address")
	wsAddr     = flag.String("ws", "", "serve the plug-in's WebSocket on this address")
	ssAddr     = flag.String("ss", "", "plug-in: the Shadowsocks server the streams go to")
	path       = flag.String("path", "/", "plug-in: the WebSocket path")
	certFile   = flag.String("cert", "", "TLS certificate (PEM)")
	keyFile    = flag.String("key", "", "TLS key (PEM)")
	useMux     = flag.Bool("mux", false, "an smux session over every connection")
	forward    = flag.String("forward", "", "relay: the target of requests without an address")
	user       = flag.String("user", "", "relay: the user:password every request must carry")
	answerFeat = flag.Bool("answer-features", false, "relay: answer with a 3-byte feature block")
)

var logMu sync.Mutex

func logf(format string, args ...interface{}) {
	logMu.Lock()
	defer logMu.Unlock()
	fmt.Printf(format+"\n", args...)
	os.Stdout.Sync()
}

func smuxConfig() *smux.Config {
	c := smux.DefaultConfig()
	c.Version = 1
	return c
}

// listen opens the TCP listener, inside TLS when a certificate is given; the ALPN list each
// client offered is kept by the handshake's hello callback.
func listen(addr string) (net.Listener, error) {
	l, err := net.Listen("tcp", addr)
	if err != nil {
		return nil, err
	}
	if *certFile == "" {
		return l, nil
	}
	cert, err := tls.LoadX509KeyPair(*certFile, *keyFile)
	if err != nil {
		return nil, err
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{cert}}
	cfg.GetConfigForClient = func(hello *tls.ClientHelloInfo) (*tls.Config, error) {
		offered.Store(hello.Conn.RemoteAddr().String(), fmt.Sprintf("sni=%s alpn=%v", hello.ServerName, hello.SupportedProtos))
		return nil, nil
	}
	return tls.NewListener(l, cfg), nil
}

var offered sync.Map // remote address -> "sni=... alpn=[...]"

func helloOf(c net.Conn) string {
	if tc, ok := c.(*tls.Conn); ok {
		if err := tc.Handshake(); err != nil {
			return "handshake failed: " + err.Error()
		}
		if v, ok := offered.Load(c.RemoteAddr().String()); ok {
			return v.(string)
		}
	}
	return "sni= alpn=[]"
}

func serveRelay(l net.Listener) {
	for {
		c, err := l.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go func(c net.Conn) {
			defer c.Close()
			hello := helloOf(c)
			if !*useMux {
				relay(c, hello, false)
				return
			}
			s, err := smux.Server(c, smuxConfig())
			if err != nil {
				return
			}
			defer s.Close()
			for {
				st, err := s.AcceptStream()
				if err != nil {
					return
				}
				go func() {
					defer st.Close()
					relay(st, hello, true)
				}()
			}
		}(c)
	}
}

type request struct {
	cmd     byte
	user    string
	addr    string
	network int
}

func readRequest(r io.Reader) (*request, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	if head[0] != 1 {
		return nil, fmt.Errorf("version %d", head[0])
	}
	feats := make([]byte, binary.BigEndian.Uint16(head[2:]))
	if _, err := io.ReadFull(r, feats); err != nil {
		return nil, err
	}
	req := &request{cmd: head[1], network: -1}
	for len(feats) > 0 {
		if len(feats) < 3 {
			return nil, errors.New("short feature")
		}
		t, n := feats[0], int(binary.BigEndian.Uint16(feats[1:]))
		if len(feats) < 3+n {
			return nil, errors.New("feature past the block")
		}
		d := feats[3 : 3+n]
		feats = feats[3+n:]
		switch t {
		case 1:
			if len(d) < 1 || len(d) < 2+int(d[0]) || len(d) != 2+int(d[0])+int(d[1+int(d[0])]) {
				return nil, errors.New("bad user feature")
			}
			u := d[1 : 1+int(d[0])]
			p := d[2+int(d[0]):]
			req.user = string(u) + ":" + string(p)
		case 2:
			a, err := parseAddr(d)
			if err != nil {
				return nil, err
			}
			req.addr = a
		case 4:
			if len(d) != 2 {
				return nil, errors.New("bad network feature")
			}
			req.network = int(binary.BigEndian.Uint16(d))
		default:
			return nil, fmt.Errorf("unknown feature %d", t)
		}
	}
	return req, nil
}

func parseAddr(d []byte) (string, error) {
	if len(d) < 1 {
		return "", errors.New("empty address")
	}
	var host string
	rest := d[1:]
	switch d[0] {
	case 1:
		if len(rest) != 4+2 {
			return "", errors.New("bad ipv4 address")
		}
		host = net.IP(rest[:4]).String()
		rest = rest[4:]
	case 4:
		if len(rest) != 16+2 {
			return "", errors.New("bad ipv6 address")
		}
		host = net.IP(rest[:16]).String()
		rest = rest[16:]
	case 3:
		if len(rest) < 1 || len(rest) != 1+int(rest[0])+2 {
			return "", errors.New("bad name address")
		}
		host = string(rest[1 : 1+int(rest[0])])
		rest = rest[1+int(rest[0]):]
	default:
		return "", fmt.Errorf("address type %d", d[0])
	}
	return net.JoinHostPort(host, strconv.Itoa(int(binary.BigEndian.Uint16(rest)))), nil
}

func answer(w io.Writer, status byte) error {
	if *answerFeat {
		_, err := w.Write([]byte{1, status, 0, 3, 9, 9, 9})
		return err
	}
	_, err := w.Write([]byte{1, status, 0, 0})
	return err
}

func relay(c io.ReadWriteCloser, hello string, muxed bool) {
	req, err := readRequest(c)
	if err != nil {
		logf("bad request: %v", err)
		_ = answer(c, 1)
		return
	}
	logf("request cmd=0x%02x user=%s addr=%s network=%d %s mux=%v", req.cmd, req.user, req.addr, req.network, hello, muxed)
	if *user != "" && req.user != *user {
		_ = answer(c, 2)
		return
	}
	target := req.addr
	if target == "" {
		target = *forward
	}
	if req.cmd&0x80 == 0 {
		t, err := net.DialTimeout("tcp", target, 5*time.Second)
		if err != nil {
			_ = answer(c, 6)
			return
		}
		defer t.Close()
		if answer(c, 0) != nil {
			return
		}
		go func() {
			_, _ = io.Copy(t, c)
			if tc, ok := t.(*net.TCPConn); ok {
				_ = tc.CloseWrite()
			}
		}()
		_, _ = io.Copy(c, t)
		return
	}
	raddr, err := net.ResolveUDPAddr("udp", target)
	if err != nil {
		_ = answer(c, 6)
		return
	}
	u, err := net.DialUDP("udp", nil, raddr)
	if err != nil {
		_ = answer(c, 6)
		return
	}
	defer u.Close()
	if answer(c, 0) != nil {
		return
	}
	go func() {
		buf := make([]byte, 65535)
		for {
			n, err := u.Read(buf)
			if err != nil {
				return
			}
			var l [2]byte
			binary.BigEndian.PutUint16(l[:], uint16(n))
			if _, err := c.Write(append(l[:], buf[:n]...)); err != nil {
				return
			}
		}
	}()
	buf := make([]byte, 65535)
	for {
		var l [2]byte
		if _, err := io.ReadFull(c, l[:]); err != nil {
			return
		}
		n := int(binary.BigEndian.Uint16(l[:]))
		if _, err := io.ReadFull(c, buf[:n]); err != nil {
			return
		}
		if _, err := u.Write(buf[:n]); err != nil {
			return
		}
	}
}

// wsConn is a WebSocket as a byte stream of its binary messages.
type wsConn struct {
	ws *websocket.Conn
	r  io.Reader
	wm sync.Mutex
}

func (c *wsConn) Read(b []byte) (int, error) {
	for {
		if c.r == nil {
			_, r, err := c.ws.NextReader()
			if err != nil {
				return 0, err
			}
			c.r = r
		}
		n, err := c.r.Read(b)
		if err == io.EOF {
			c.r = nil
			if n > 0 {
				return n, nil
			}
			continue
		}
		return n, err
	}
}

func (c *wsConn) Write(b []byte) (int, error) {
	c.wm.Lock()
	defer c.wm.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, b); err != nil {
		return 0, err
	}
	return len(b), nil
}

func (c *wsConn) Close() error { return c.ws.Close() }

func pipeToShadowsocks(s io.ReadWriteCloser) {
	defer s.Close()
	t, err := net.DialTimeout("tcp", *ssAddr, 5*time.Second)
	if err != nil {
		return
	}
	defer t.Close()
	go func() {
		_, _ = io.Copy(t, s)
		_ = t.(*net.TCPConn).CloseWrite()
	}()
	_, _ = io.Copy(s, t)
}

func serveWebsocket(l net.Listener) {
	up := websocket.Upgrader{ReadBufferSize: 65536, WriteBufferSize: 65536}
	mux := http.NewServeMux()
	mux.HandleFunc(*path, func(w http.ResponseWriter, r *http.Request) {
		ws, err := up.Upgrade(w, r, nil)
		if err != nil {
			return
		}
		logf("websocket host=%s path=%s mux=%v", r.Host, r.URL.Path, *useMux)
		c := &wsConn{ws: ws}
		if !*useMux {
			pipeToShadowsocks(c)
			return
		}
		s, err := smux.Server(c, smuxConfig())
		if err != nil {
			_ = c.Close()
			return
		}
		defer s.Close()
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go pipeToShadowsocks(st)
		}
	})
	log.Fatal(http.Serve(l, mux))
}

func main() {
	flag.Parse()
	switch {
	case *relayAddr != "":
		l, err := listen(*relayAddr)
		if err != nil {
			log.Fatal(err)
		}
		serveRelay(l)
	case *wsAddr != "" && *ssAddr != "":
		l, err := listen(*wsAddr)
		if err != nil {
			log.Fatal(err)
		}
		serveWebsocket(l)
	default:
		log.Fatal("give -relay ADDR, or -ws ADDR with -ss ADDR")
	}
}
