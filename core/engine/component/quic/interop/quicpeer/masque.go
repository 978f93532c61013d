package main

// The MASQUE modes (-masque): a server for the engine's MASQUE client, ECDSA P-256
// certificates both ways (a client without one, or with another kind of key, is refused).
//
//	-masque h3  CONNECT-IP (RFC 9484) on an HTTP/3 server of its own (ALPN h3) with HTTP
//	            datagrams (RFC 9297). The client's SETTINGS must carry H3_DATAGRAM (0x33) = 1 and
//	            0x276 = 1, the request must be an extended CONNECT with :protocol
//	            cf-connect-ip and capsule-protocol ?1; its first capsule must be a route
//	            advertisement of both full ranges. IP packets move between the datagrams of
//	            context 0 and the TUN device (-tun, -tun-addr, -tun-mtu). quic-go takes
//	            DATAGRAM frames of at most 1220 bytes and sends packets of 1252 bytes before
//	            its path MTU discovery raised the size (a larger datagram ends its connection
//	            with an internal error), so the TUN's MTU is 1200 and the client's should be.
//	-masque h2  the same tunnel over HTTP/2 on Go's net/http over TLS (ALPN h2): a plain CONNECT
//	            with cf-connect-proto: cf-connect-ip, IP packets in DATAGRAM capsules of both
//	            bodies; TCP port -addr.
//	-masque l4  HTTP/3 CONNECT streams (no :protocol) relayed to TCP at their :authority.
//
// SIGUSR1 closes every connection the server holds (QUIC with application code 0x100), so
// a test can end a tunnel under load.
// -status answers the IP tunnel request with that status (200 opens the tunnel);
// -no-datagram-setting leaves 0x33 out of our SETTINGS; -udp-echo also runs a UDP echo on
// that address. With -source-port a TCP port on the TUN side answers each connection with
// -bytes of a fixed pattern after the first byte it reads (the bulk source of the
// benchmark), and the QUIC port also takes plain streams (ALPN zup-test) that get the same
// bytes after their first byte, so both paths carry the same bytes.
// The log has one line per event: "masque: settings ...", "masque: request ...",
// "masque: routes ok", "masque: tunnel open <n>", "masque: tunnel closed <n>", "masque:
// refused: <why>", "masque: relay <authority>".

import (
	"context"
	"crypto/ecdsa"
	"crypto/elliptic"
	"crypto/tls"
	"crypto/x509"
	"errors"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"os/exec"
	"os/signal"
	"sync"
	"syscall"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/marten-seemann/qpack"
	"golang.org/x/sys/unix"
)

type masqueOpts struct {
	mode              string
	status            int
	noDatagramSetting bool
	tun, tunAddr      string
	tunMTU            int
	udpEcho           string
	sourcePort        int
	sourceBytes       int64
}

func logf(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "masque: "+format+"\n", args...)
}

// ---- varints (RFC 9000) and frames ----

func appendVarint(b []byte, v uint64) []byte {
	switch {
	case v < 1<<6:
		return append(b, byte(v))
	case v < 1<<14:
		return append(b, byte(v>>8)|0x40, byte(v))
	case v < 1<<30:
		return append(b, byte(v>>24)|0x80, byte(v>>16), byte(v>>8), byte(v))
	default:
		return append(b, byte(v>>56)|0xc0, byte(v>>48), byte(v>>40), byte(v>>32), byte(v>>24), byte(v>>16), byte(v>>8), byte(v))
	}
}

// A varint from the front of b: the value and its length (0 when b is too short).
func parseVarint(b []byte) (uint64, int) {
	if len(b) == 0 {
		return 0, 0
	}
	n := 1 << (b[0] >> 6)
	if len(b) < n {
		return 0, 0
	}
	v := uint64(b[0] & 0x3f)
	for i := 1; i < n; i++ {
		v = v<<8 | uint64(b[i])
	}
	return v, n
}

func readVarint(r io.Reader) (uint64, error) {
	var b [8]byte
	if _, err := io.ReadFull(r, b[:1]); err != nil {
		return 0, err
	}
	n := 1 << (b[0] >> 6)
	if _, err := io.ReadFull(r, b[1:n]); err != nil {
		return 0, err
	}
	v, _ := parseVarint(b[:n])
	return v, nil
}

// One HTTP/3 frame: its type and payload (at most max bytes).
func readFrame(r io.Reader, max uint64) (uint64, []byte, error) {
	t, err := readVarint(r)
	if err != nil {
		return 0, nil, err
	}
	l, err := readVarint(r)
	if err != nil {
		return 0, nil, err
	}
	if l > max {
		return 0, nil, fmt.Errorf("frame of type %#x too large: %d", t, l)
	}
	p := make([]byte, l)
	if _, err := io.ReadFull(r, p); err != nil {
		return 0, nil, err
	}
	return t, p, nil
}

func frame(t uint64, p []byte) []byte {
	b := appendVarint(appendVarint(nil, t), uint64(len(p)))
	return append(b, p...)
}

// Capsules from a byte stream (the DATA payloads of HTTP/3, the body of HTTP/2).
type capsuleReader struct{ r io.Reader }

func (c capsuleReader) next() (uint64, []byte, error) { return readFrame(c.r, 65535) }

func capsule(t uint64, p []byte) []byte { return frame(t, p) }

// The content of DATA frames of an HTTP/3 stream as one byte stream; other frames are skipped.
type dataReader struct {
	s    io.Reader
	left []byte
}

func (d *dataReader) Read(b []byte) (int, error) {
	for len(d.left) == 0 {
		t, p, err := readFrame(d.s, 1<<20)
		if err != nil {
			return 0, err
		}
		if t == 0x00 {
			d.left = p
		}
	}
	n := copy(b, d.left)
	d.left = d.left[n:]
	return n, nil
}

// ---- the TUN device and the tunnel now attached to it ----

type tunDevice struct {
	fd int
	mu sync.Mutex
	// Where the TUN's packets go: the tunnel opened last.
	sink func([]byte) error
	n    int
}

func openTun(name, addr string, mtu int) *tunDevice {
	fd, err := unix.Open("/dev/net/tun", unix.O_RDWR|unix.O_CLOEXEC, 0)
	if err != nil {
		log.Fatalf("open /dev/net/tun: %v", err)
	}
	ifr, err := unix.NewIfreq(name)
	if err != nil {
		log.Fatal(err)
	}
	ifr.SetUint16(unix.IFF_TUN | unix.IFF_NO_PI)
	if err := unix.IoctlIfreq(fd, unix.TUNSETIFF, ifr); err != nil {
		log.Fatalf("TUNSETIFF %s: %v", name, err)
	}
	for _, args := range [][]string{{"addr", "add", addr, "dev", name}, {"link", "set", name, "mtu", fmt.Sprint(mtu), "up"}} {
		if out, err := exec.Command("ip", args...).CombinedOutput(); err != nil {
			log.Fatalf("ip %v: %v %s", args, err, out)
		}
	}
	t := &tunDevice{fd: fd}
	go t.pump()
	return t
}

func (t *tunDevice) pump() {
	buf := make([]byte, 65536)
	for {
		n, err := unix.Read(t.fd, buf)
		if err != nil {
			if err == unix.EINTR || err == unix.EAGAIN {
				continue
			}
			log.Fatalf("tun read: %v", err)
		}
		t.mu.Lock()
		sink := t.sink
		t.mu.Unlock()
		if sink != nil {
			sink(buf[:n])
		}
	}
}

func (t *tunDevice) write(p []byte) {
	if len(p) == 0 {
		return
	}
	unix.Write(t.fd, p)
}

// Attaches a new tunnel; the returned function detaches it unless a newer one took its place.
func (t *tunDevice) attach(sink func([]byte) error) (int, func()) {
	t.mu.Lock()
	defer t.mu.Unlock()
	t.n++
	id := t.n
	t.sink = sink
	logf("tunnel open %d", id)
	return id, func() {
		t.mu.Lock()
		if t.n == id {
			t.sink = nil
		}
		t.mu.Unlock()
		logf("tunnel closed %d", id)
	}
}

// ---- the connections SIGUSR1 closes ----

var live = struct {
	sync.Mutex
	n       int
	closers map[int]func()
}{closers: map[int]func(){}}

func track(close func()) func() {
	live.Lock()
	defer live.Unlock()
	live.n++
	id := live.n
	live.closers[id] = close
	return func() {
		live.Lock()
		delete(live.closers, id)
		live.Unlock()
	}
}

func closeOnSignal() {
	ch := make(chan os.Signal, 1)
	signal.Notify(ch, syscall.SIGUSR1)
	for range ch {
		live.Lock()
		closers := live.closers
		live.closers = map[int]func(){}
		live.Unlock()
		for _, c := range closers {
			c()
		}
		logf("closed %d connections", len(closers))
	}
}

// A listener whose connections SIGUSR1 closes.
type trackedListener struct{ net.Listener }

func (l trackedListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err == nil {
		track(func() { c.Close() })
	}
	return c, err
}

// ---- TLS: ECDSA P-256 both ways ----

func requireECDSAClient(raw [][]byte, _ [][]*x509.Certificate) error {
	if len(raw) == 0 {
		return errors.New("no client certificate")
	}
	c, err := x509.ParseCertificate(raw[0])
	if err != nil {
		return err
	}
	k, ok := c.PublicKey.(*ecdsa.PublicKey)
	if !ok || k.Curve != elliptic.P256() {
		logf("refused: client key is not ECDSA P-256")
		return errors.New("client key is not ECDSA P-256")
	}
	return nil
}

// ---- the route advertisement ----

// Whether p (a ROUTE_ADVERTISEMENT) is exactly the two full ranges of protocol 0.
func fullRoutes(p []byte) bool {
	want := []byte{4}
	want = append(want, 0, 0, 0, 0, 255, 255, 255, 255, 0)
	want = append(want, 6)
	want = append(want, make([]byte, 16)...)
	for i := 0; i < 16; i++ {
		want = append(want, 255)
	}
	want = append(want, 0)
	return string(p) == string(want)
}

// ---- HTTP/3 ----

const (
	settingH3Datagram       = 0x33
	settingProviderDatagram = 0x276
	settingConnectProtocol  = 0x08
)

func runMasque(addr string, tc *tls.Config, qc *quic.Config, o masqueOpts) {
	tc = tc.Clone()
	tc.ClientAuth = tls.RequireAnyClientCert
	tc.VerifyPeerCertificate = requireECDSAClient
	var tun *tunDevice
	if o.tun != "" {
		tun = openTun(o.tun, o.tunAddr, o.tunMTU)
	}
	if o.udpEcho != "" {
		go udpEcho(o.udpEcho)
	}
	go closeOnSignal()
	if o.sourcePort != 0 {
		go tcpSource(fmt.Sprintf(":%d", o.sourcePort), o.sourceBytes)
	}
	if o.mode == "h2" {
		runMasqueH2(addr, tc, o, tun)
		return
	}
	tc.NextProtos = []string{"h3", "zup-test"}
	qc = qc.Clone()
	qc.EnableDatagrams = true
	ln, err := quic.ListenAddr(addr, tc, qc)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stderr, "listening %s (MASQUE %s)\n", ln.Addr(), o.mode)
	for {
		c, err := ln.Accept(context.Background())
		if err != nil {
			log.Fatal(err)
		}
		if c.ConnectionState().TLS.NegotiatedProtocol == "zup-test" {
			go serveSourceStreams(c, o.sourceBytes)
			continue
		}
		untrack := track(func() { c.CloseWithError(0x100, "closed by signal") })
		go func(c quic.Connection) {
			serveH3(c, o, tun)
			untrack()
		}(c)
	}
}

type h3Conn struct {
	c        quic.Connection
	o        masqueOpts
	tun      *tunDevice
	settings chan map[uint64]uint64
	mu       sync.Mutex
	tunnels  map[uint64]bool // quarter stream ids of open tunnels
	largest  int             // the largest datagram taken
}

func serveH3(c quic.Connection, o masqueOpts, tun *tunDevice) {
	h := &h3Conn{c: c, o: o, tun: tun, settings: make(chan map[uint64]uint64, 1), tunnels: map[uint64]bool{}}
	ctl, err := c.OpenUniStream()
	if err != nil {
		return
	}
	var s []byte
	s = appendVarint(appendVarint(s, 0x01), 0) // QPACK_MAX_TABLE_CAPACITY 0
	s = appendVarint(appendVarint(s, settingConnectProtocol), 1)
	if !o.noDatagramSetting {
		s = appendVarint(appendVarint(s, settingH3Datagram), 1)
	}
	ctl.Write(append([]byte{0x00}, frame(0x04, s)...))
	go h.acceptUni()
	if tun != nil {
		go h.datagrams()
	}
	for {
		st, err := c.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go h.serveStream(st)
	}
}

func (h *h3Conn) acceptUni() {
	for {
		u, err := h.c.AcceptUniStream(context.Background())
		if err != nil {
			return
		}
		go func(u quic.ReceiveStream) {
			t, err := readVarint(u)
			if err != nil {
				return
			}
			if t == 0x00 {
				ft, p, err := readFrame(u, 4096)
				if err != nil || ft != 0x04 {
					logf("refused: control stream without SETTINGS first")
					h.c.CloseWithError(0x10a, "missing settings")
					return
				}
				m := map[uint64]uint64{}
				for len(p) > 0 {
					id, n := parseVarint(p)
					if n == 0 {
						break
					}
					v, k := parseVarint(p[n:])
					if k == 0 {
						break
					}
					m[id] = v
					p = p[n+k:]
				}
				logf("settings h3-datagram=%d provider-datagram=%d", m[settingH3Datagram], m[settingProviderDatagram])
				h.settings <- m
			}
			io.Copy(io.Discard, u)
		}(u)
	}
}

func (h *h3Conn) datagrams() {
	for {
		m, err := h.c.ReceiveMessage()
		if err != nil {
			return
		}
		q, n := parseVarint(m)
		if n == 0 {
			continue
		}
		ctx, k := parseVarint(m[n:])
		if k == 0 || ctx != 0 {
			continue
		}
		h.mu.Lock()
		open := h.tunnels[q]
		h.mu.Unlock()
		if open {
			h.tun.write(m[n+k:])
		}
		if len(m) > h.largest {
			h.largest = len(m)
			logf("largest datagram so far: %d bytes", len(m))
		}
	}
}

func (h *h3Conn) respond(st quic.Stream, fields ...qpack.HeaderField) {
	var b bytesBuffer
	enc := qpack.NewEncoder(&b)
	for _, f := range fields {
		enc.WriteField(f)
	}
	st.Write(frame(0x01, b.b))
}

type bytesBuffer struct{ b []byte }

func (w *bytesBuffer) Write(p []byte) (int, error) { w.b = append(w.b, p...); return len(p), nil }

func (h *h3Conn) serveStream(st quic.Stream) {
	defer st.Close()
	t, p, err := readFrame(st, 16384)
	if err != nil || t != 0x01 {
		st.CancelRead(0x101)
		return
	}
	fields, err := qpack.NewDecoder(nil).DecodeFull(p)
	if err != nil {
		logf("refused: bad header block: %v", err)
		st.CancelRead(0x200)
		return
	}
	head := map[string]string{}
	for _, f := range fields {
		head[f.Name] = f.Value
	}
	logf("request method=%s protocol=%q scheme=%q authority=%s path=%q capsule-protocol=%q", head[":method"], head[":protocol"],
		head[":scheme"], head[":authority"], head[":path"], head["capsule-protocol"])
	if h.o.mode == "l4" {
		h.relay(st, head)
		return
	}
	var settings map[uint64]uint64
	select {
	case settings = <-h.settings:
		h.settings <- settings
	case <-time.After(20 * time.Second):
	}
	why := ""
	switch {
	case settings == nil:
		why = "no SETTINGS from the client"
	case settings[settingH3Datagram] != 1:
		why = "client SETTINGS without H3_DATAGRAM"
	case settings[settingProviderDatagram] != 1:
		why = "client SETTINGS without 0x276"
	case head[":method"] != "CONNECT" || head[":protocol"] != "cf-connect-ip":
		why = "not a CONNECT-IP request"
	case head["capsule-protocol"] != "?1":
		why = "no capsule-protocol"
	}
	if why != "" {
		logf("refused: %s", why)
		h.respond(st, qpack.HeaderField{Name: ":status", Value: "400"})
		return
	}
	h.respond(st, qpack.HeaderField{Name: ":status", Value: fmt.Sprint(h.o.status)},
		qpack.HeaderField{Name: "capsule-protocol", Value: "?1"})
	caps := capsuleReader{&dataReader{s: st}}
	ct, cp, err := caps.next()
	if err != nil {
		return
	}
	if ct != 0x03 || !fullRoutes(cp) {
		logf("refused: first capsule type %#x is not the full route advertisement (% x)", ct, cp)
		st.CancelWrite(0x10c)
		return
	}
	logf("routes ok")
	if h.o.status != 200 {
		io.Copy(io.Discard, st)
		return
	}
	q := uint64(st.StreamID()) / 4
	h.mu.Lock()
	h.tunnels[q] = true
	h.mu.Unlock()
	prefix := appendVarint(appendVarint(nil, uint64(q)), 0)
	refused := 0
	_, detach := h.tun.attach(func(p []byte) error {
		m := make([]byte, 0, len(prefix)+len(p))
		m = append(append(m, prefix...), p...)
		err := h.c.SendMessage(m)
		if err != nil && refused < 3 {
			refused++
			logf("datagram of %d bytes not sent: %v", len(m), err)
		}
		return err
	})
	defer func() {
		h.mu.Lock()
		delete(h.tunnels, q)
		h.mu.Unlock()
		detach()
	}()
	// The client's later capsules are read and skipped until the stream ends.
	for {
		if _, _, err := caps.next(); err != nil {
			return
		}
	}
}

func (h *h3Conn) relay(st quic.Stream, head map[string]string) {
	if head[":method"] != "CONNECT" || head[":protocol"] != "" || head[":authority"] == "" {
		logf("refused: not a plain CONNECT")
		h.respond(st, qpack.HeaderField{Name: ":status", Value: "400"})
		return
	}
	tc, err := net.DialTimeout("tcp", head[":authority"], 10*time.Second)
	if err != nil {
		logf("refused: %v", err)
		h.respond(st, qpack.HeaderField{Name: ":status", Value: "502"})
		return
	}
	defer tc.Close()
	logf("relay %s", head[":authority"])
	h.respond(st, qpack.HeaderField{Name: ":status", Value: "200"})
	done := make(chan struct{})
	go func() {
		defer close(done)
		io.Copy(tc, &dataReader{s: st})
		tc.(*net.TCPConn).CloseWrite()
	}()
	buf := make([]byte, 32*1024)
	for {
		n, err := tc.Read(buf)
		if n > 0 {
			if _, werr := st.Write(frame(0x00, buf[:n])); werr != nil {
				break
			}
		}
		if err != nil {
			break
		}
	}
	st.Close()
	<-done
}

// ---- HTTP/2 ----

func runMasqueH2(addr string, tc *tls.Config, o masqueOpts, tun *tunDevice) {
	tc.NextProtos = []string{"h2"}
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Fprintf(os.Stderr, "listening %s (MASQUE h2)\n", ln.Addr())
	srv := &http.Server{TLSConfig: tc, Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		logf("request method=%s proto=%s authority=%s cf-connect-proto=%q pq-enabled=%q", r.Method, r.Proto, r.Host,
			r.Header.Get("cf-connect-proto"), r.Header.Get("pq-enabled"))
		if r.Method != http.MethodConnect || r.Header.Get("cf-connect-proto") != "cf-connect-ip" || r.ProtoMajor != 2 {
			logf("refused: not a CONNECT-IP request over HTTP/2")
			w.WriteHeader(http.StatusBadRequest)
			return
		}
		w.WriteHeader(o.status)
		f := w.(http.Flusher)
		f.Flush()
		if o.status != 200 || tun == nil {
			return
		}
		var mu sync.Mutex
		dead := false
		_, detach := tun.attach(func(p []byte) error {
			mu.Lock()
			defer mu.Unlock()
			if dead {
				return io.ErrClosedPipe
			}
			if _, err := w.Write(capsule(0x00, p)); err != nil {
				return err
			}
			f.Flush()
			return nil
		})
		defer func() {
			mu.Lock()
			dead = true
			mu.Unlock()
			detach()
		}()
		caps := capsuleReader{r.Body}
		for {
			t, p, err := caps.next()
			if err != nil {
				return
			}
			if t == 0x00 {
				tun.write(p)
			}
		}
	})}
	log.Fatal(srv.ServeTLS(trackedListener{ln}, "", ""))
}

// ---- the peers behind the tunnel ----

func udpEcho(addr string) {
	c, err := net.ListenPacket("udp", addr)
	if err != nil {
		log.Fatal(err)
	}
	buf := make([]byte, 65536)
	for {
		n, from, err := c.ReadFrom(buf)
		if err != nil {
			return
		}
		c.WriteTo(buf[:n], from)
	}
}

func sourcePattern() []byte {
	buf := make([]byte, 64*1024)
	for i := range buf {
		buf[i] = byte(i * 7)
	}
	return buf
}

func sendSource(w io.Writer, n int64) {
	buf := sourcePattern()
	for n > 0 {
		m := int64(len(buf))
		if n < m {
			m = n
		}
		if _, err := w.Write(buf[:m]); err != nil {
			return
		}
		n -= m
	}
}

func tcpSource(addr string, n int64) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func(c net.Conn) {
			defer c.Close()
			var one [1]byte
			if _, err := io.ReadFull(c, one[:]); err != nil {
				return
			}
			sendSource(c, n)
		}(c)
	}
}

func serveSourceStreams(c quic.Connection, n int64) {
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			return
		}
		go func(s quic.Stream) {
			defer s.Close()
			var one [1]byte
			if _, err := io.ReadFull(s, one[:]); err != nil {
				return
			}
			sendSource(s, n)
		}(s)
	}
}
