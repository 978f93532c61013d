// muxpeer: the server half of the multiplexing protocol over the smux, yamux and HTTP/2
// libraries, for tests and benchmarks, and a benchmark client on the same libraries.
//
// Server (-listen ADDR): every TCP connection is a carrier. It starts with the preface
// [version][protocol] (version 1 adds a padding flag and, when set, a u16 length and that
// many filler bytes); with padding the first 16 reads and writes of each direction are
// framed [data length u16][padding length u16][data][padding]. Then the carrier runs an
// smux (version 1), yamux or HTTP/2 (CONNECT requests) server session. Every stream starts
// with [flags u16][SOCKS address][port u16]: flag 1 asks for UDP, flag 2 for datagrams that
// each carry their address. The server answers status 0, or 1 with a uvarint-prefixed error
// text. Destinations:
//   _BrutalBandwidthExchange.arpa  reads the client's receive rate (u64) and answers
//                                  status 0 and -brutal-rx (u64)
//   source.example:N               sends N MiB of zeros and ends the stream
//   events.example                 sends what the server saw so far, one line per event
//   anything else                  dialled for real (TCP, or UDP datagrams)
//
// Client (-client ADDR): opens -streams streams over one carrier to source.example:-mib and
// reads them out in parallel; prints the bytes, wall and CPU seconds, and the median time
// from opening a stream to its first byte.
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/binary"
	"errors"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sort"
	"strconv"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/hashicorp/yamux"
	"github.com/xtaci/smux"
	"golang.org/x/net/http2"
)

const (
	brutalHost   = "_BrutalBandwidthExchange.arpa"
	flagUDP      = 1
	flagAddr     = 2
	paddedFrames = 16
)

var (
	listenAddr = flag.String("listen", "", "serve carriers on this address")
	brutalRx   = flag.Uint64("brutal-rx", 0, "the receive rate answered in the Brutal exchange")
	clientAddr = flag.String("client", "", "run the benchmark client against this server")
	protocol   = flag.String("protocol", "smux", "client: smux or yamux")
	streams    = flag.Int("streams", 16, "client: parallel streams")
	mib        = flag.Int("mib", 64, "client: MiB per stream")

	eventsMu sync.Mutex
	events   []string
)

func event(format string, args ...interface{}) {
	eventsMu.Lock()
	events = append(events, fmt.Sprintf(format, args...))
	eventsMu.Unlock()
}

// paddingConn frames the first reads and writes of each direction with random filler.
type paddingConn struct {
	net.Conn
	rframes, wframes int
	rleft, rpad      int
}

func (c *paddingConn) skip(n int) error {
	_, err := io.CopyN(io.Discard, c.Conn, int64(n))
	return err
}

func (c *paddingConn) Read(b []byte) (int, error) {
	for c.rleft == 0 {
		if c.rpad > 0 {
			if err := c.skip(c.rpad); err != nil {
				return 0, err
			}
			c.rpad = 0
		}
		if c.rframes >= paddedFrames {
			return c.Conn.Read(b)
		}
		var head [4]byte
		if _, err := io.ReadFull(c.Conn, head[:]); err != nil {
			return 0, err
		}
		c.rframes++
		c.rleft = int(binary.BigEndian.Uint16(head[0:]))
		c.rpad = int(binary.BigEndian.Uint16(head[2:]))
	}
	if len(b) > c.rleft {
		b = b[:c.rleft]
	}
	n, err := c.Conn.Read(b)
	c.rleft -= n
	if err == nil && c.rleft == 0 && c.rpad > 0 {
		err = c.skip(c.rpad)
		c.rpad = 0
	}
	return n, err
}

func randomPadding() int {
	var b [2]byte
	rand.Read(b[:])
	return 256 + int(binary.BigEndian.Uint16(b[:]))%512
}

func (c *paddingConn) Write(b []byte) (int, error) {
	done := 0
	for c.wframes < paddedFrames && done < len(b) {
		n := len(b) - done
		if n > 65535 {
			n = 65535
		}
		pad := randomPadding()
		frame := make([]byte, 4+n+pad)
		binary.BigEndian.PutUint16(frame[0:], uint16(n))
		binary.BigEndian.PutUint16(frame[2:], uint16(pad))
		copy(frame[4:], b[done:done+n])
		c.wframes++
		if _, err := c.Conn.Write(frame); err != nil {
			return done, err
		}
		done += n
	}
	if done < len(b) {
		n, err := c.Conn.Write(b[done:])
		return done + n, err
	}
	return done, nil
}

type request struct {
	udp, packetAddr bool
	host            string
	port            uint16
}

func (r request) address() string { return net.JoinHostPort(r.host, strconv.Itoa(int(r.port))) }

// readAddr reads a SOCKS address and port.
func readAddr(r io.Reader) (string, uint16, error) {
	var kind [1]byte
	if _, err := io.ReadFull(r, kind[:]); err != nil {
		return "", 0, err
	}
	var host string
	switch kind[0] {
	case 1, 4:
		ip := make([]byte, 4)
		if kind[0] == 4 {
			ip = make([]byte, 16)
		}
		if _, err := io.ReadFull(r, ip); err != nil {
			return "", 0, err
		}
		host = net.IP(ip).String()
	case 3:
		var n [1]byte
		if _, err := io.ReadFull(r, n[:]); err != nil {
			return "", 0, err
		}
		name := make([]byte, n[0])
		if _, err := io.ReadFull(r, name); err != nil {
			return "", 0, err
		}
		host = string(name)
	default:
		return "", 0, fmt.Errorf("unknown address type %d", kind[0])
	}
	var port [2]byte
	if _, err := io.ReadFull(r, port[:]); err != nil {
		return "", 0, err
	}
	return host, binary.BigEndian.Uint16(port[:]), nil
}

func putAddr(out []byte, addr *net.UDPAddr) []byte {
	if ip4 := addr.IP.To4(); ip4 != nil {
		out = append(out, 1)
		out = append(out, ip4...)
	} else {
		out = append(out, 4)
		out = append(out, addr.IP.To16()...)
	}
	return binary.BigEndian.AppendUint16(out, uint16(addr.Port))
}

func readRequest(r io.Reader) (request, error) {
	var flags [2]byte
	if _, err := io.ReadFull(r, flags[:]); err != nil {
		return request{}, err
	}
	f := binary.BigEndian.Uint16(flags[:])
	host, port, err := readAddr(r)
	return request{udp: f&flagUDP != 0, packetAddr: f&flagAddr != 0, host: host, port: port}, err
}

func writeStatus(w io.Writer, err error) error {
	if err == nil {
		_, werr := w.Write([]byte{0})
		return werr
	}
	text := err.Error()
	out := binary.AppendUvarint([]byte{1}, uint64(len(text)))
	_, werr := w.Write(append(out, text...))
	return werr
}

// serveStream answers one stream; it returns when the stream is done.
func serveStream(s io.ReadWriteCloser) {
	defer s.Close()
	req, err := readRequest(s)
	if err != nil {
		event("bad request: %v", err)
		return
	}
	switch {
	case req.host == brutalHost:
		var rate [8]byte
		if _, err := io.ReadFull(s, rate[:]); err != nil {
			return
		}
		event("brutal %d", binary.BigEndian.Uint64(rate[:]))
		s.Write(binary.BigEndian.AppendUint64([]byte{0}, *brutalRx))
	case req.host == "source.example":
		event("stream %s", req.address())
		if writeStatus(s, nil) != nil {
			return
		}
		chunk := make([]byte, 64<<10)
		for left := int64(req.port) << 20; left > 0; left -= int64(len(chunk)) {
			if _, err := s.Write(chunk); err != nil {
				return
			}
		}
	case req.host == "events.example":
		writeStatus(s, nil)
		eventsMu.Lock()
		text := strings.Join(events, "\n") + "\n"
		eventsMu.Unlock()
		s.Write([]byte(text))
	case req.udp:
		event("packets %s addr=%v", req.address(), req.packetAddr)
		servePackets(s, req)
	default:
		event("stream %s", req.address())
		d, err := net.Dial("tcp", req.address())
		if err != nil {
			writeStatus(s, err)
			return
		}
		defer d.Close()
		if writeStatus(s, nil) != nil {
			return
		}
		go func() {
			io.Copy(d, s)
			d.(*net.TCPConn).CloseWrite()
		}()
		io.Copy(s, d)
	}
}

func servePackets(s io.ReadWriteCloser, req request) {
	pc, err := net.ListenPacket("udp", "127.0.0.1:0")
	if err != nil {
		writeStatus(s, err)
		return
	}
	defer pc.Close()
	var fixed *net.UDPAddr
	if !req.packetAddr {
		if fixed, err = net.ResolveUDPAddr("udp", req.address()); err != nil {
			writeStatus(s, err)
			return
		}
	}
	if writeStatus(s, nil) != nil {
		return
	}
	go func() {
		defer pc.Close()
		r := bufio.NewReader(s)
		buf := make([]byte, 65535)
		for {
			to := fixed
			if req.packetAddr {
				host, port, err := readAddr(r)
				if err != nil {
					return
				}
				if to, err = net.ResolveUDPAddr("udp", net.JoinHostPort(host, strconv.Itoa(int(port)))); err != nil {
					return
				}
			}
			var n [2]byte
			if _, err := io.ReadFull(r, n[:]); err != nil {
				return
			}
			p := buf[:binary.BigEndian.Uint16(n[:])]
			if _, err := io.ReadFull(r, p); err != nil {
				return
			}
			pc.WriteTo(p, to)
		}
	}()
	buf := make([]byte, 65535)
	for {
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			return
		}
		var out []byte
		if req.packetAddr {
			out = putAddr(out, from.(*net.UDPAddr))
		}
		out = binary.BigEndian.AppendUint16(out, uint16(n))
		if _, err := s.Write(append(out, buf[:n]...)); err != nil {
			return
		}
	}
}

// h2Stream is one CONNECT request of an HTTP/2 carrier as a stream.
type h2Stream struct {
	body io.ReadCloser
	w    http.ResponseWriter
}

func (s *h2Stream) Read(b []byte) (int, error) { return s.body.Read(b) }
func (s *h2Stream) Write(b []byte) (int, error) {
	n, err := s.w.Write(b)
	if err == nil {
		s.w.(http.Flusher).Flush()
	}
	return n, err
}
func (s *h2Stream) Close() error { return s.body.Close() }

func readPreface(c net.Conn) (version, proto byte, padding bool, err error) {
	var head [2]byte
	if _, err = io.ReadFull(c, head[:]); err != nil {
		return
	}
	version, proto = head[0], head[1]
	if version > 1 {
		err = fmt.Errorf("unsupported version: %d", version)
		return
	}
	if version == 1 {
		var flag [1]byte
		if _, err = io.ReadFull(c, flag[:]); err != nil {
			return
		}
		padding = flag[0] != 0
		if padding {
			var n [2]byte
			if _, err = io.ReadFull(c, n[:]); err != nil {
				return
			}
			_, err = io.CopyN(io.Discard, c, int64(binary.BigEndian.Uint16(n[:])))
		}
	}
	return
}

var protocolNames = []string{"smux", "yamux", "h2mux"}

func serveCarrier(raw net.Conn) {
	defer raw.Close()
	version, proto, padding, err := readPreface(raw)
	if err != nil || int(proto) >= len(protocolNames) {
		event("bad preface: %v %d", err, proto)
		return
	}
	event("carrier version=%d protocol=%s padding=%v", version, protocolNames[proto], padding)
	var c net.Conn = raw
	if padding {
		c = &paddingConn{Conn: raw}
	}
	switch proto {
	case 0:
		cfg := smux.DefaultConfig()
		cfg.Version = 1
		s, err := smux.Server(c, cfg)
		if err != nil {
			return
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go serveStream(st)
		}
	case 1:
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		s, err := yamux.Server(c, cfg)
		if err != nil {
			return
		}
		for {
			st, err := s.AcceptStream()
			if err != nil {
				return
			}
			go serveStream(st)
		}
	case 2:
		srv := &http2.Server{}
		srv.ServeConn(c, &http2.ServeConnOpts{Handler: http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
			if r.Method != http.MethodConnect {
				w.WriteHeader(http.StatusBadRequest)
				return
			}
			w.WriteHeader(http.StatusOK)
			w.(http.Flusher).Flush()
			serveStream(&h2Stream{body: r.Body, w: w})
		})})
	}
	event("carrier closed protocol=%s", protocolNames[proto])
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &ru)
	return time.Duration(ru.Utime.Nano() + ru.Stime.Nano()).Seconds()
}

type opener func() (io.ReadWriteCloser, error)

func runClient() error {
	cpu0, t0 := cpuSeconds(), time.Now()
	conn, err := net.Dial("tcp", *clientAddr)
	if err != nil {
		return err
	}
	defer conn.Close()
	var open opener
	switch *protocol {
	case "smux":
		conn.Write([]byte{0, 0})
		cfg := smux.DefaultConfig()
		cfg.Version = 1
		s, err := smux.Client(conn, cfg)
		if err != nil {
			return err
		}
		open = func() (io.ReadWriteCloser, error) { return s.OpenStream() }
	case "yamux":
		conn.Write([]byte{0, 1})
		cfg := yamux.DefaultConfig()
		cfg.LogOutput = io.Discard
		s, err := yamux.Client(conn, cfg)
		if err != nil {
			return err
		}
		open = func() (io.ReadWriteCloser, error) { return s.OpenStream() }
	default:
		return fmt.Errorf("unknown protocol %s", *protocol)
	}
	var (
		mu    sync.Mutex
		total int64
		fail  error
		wg    sync.WaitGroup
	)
	for i := 0; i < *streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			n, err := fetch(open)
			mu.Lock()
			defer mu.Unlock()
			if err != nil {
				fail = err
				return
			}
			total += n
		}()
	}
	wg.Wait()
	if fail != nil {
		return fail
	}
	wall, cpu := time.Since(t0).Seconds(), cpuSeconds()-cpu0
	sort.Float64s(firstBytes)
	median := 0.0
	if len(firstBytes) > 0 {
		median = firstBytes[len(firstBytes)/2]
	}
	fmt.Printf("bytes %d wall %.6f cpu %.6f open_median %.6f\n", total, wall, cpu, median)
	return nil
}

var (
	firstMu    sync.Mutex
	firstBytes []float64
)

// fetch opens a stream to the source, reads it out and records the time to its first byte.
func fetch(open opener) (int64, error) {
	start := time.Now()
	s, err := open()
	if err != nil {
		return 0, err
	}
	defer s.Close()
	req := []byte{0, 0, 3, byte(len("source.example"))}
	req = append(req, "source.example"...)
	req = binary.BigEndian.AppendUint16(req, uint16(*mib))
	if _, err := s.Write(req); err != nil {
		return 0, err
	}
	buf := make([]byte, 64<<10)
	if _, err := io.ReadFull(s, buf[:1]); err != nil {
		return 0, err
	}
	if buf[0] != 0 {
		return 0, errors.New("stream refused")
	}
	var total int64
	first := true
	for {
		n, err := s.Read(buf)
		if n > 0 && first {
			first = false
			firstMu.Lock()
			firstBytes = append(firstBytes, time.Since(start).Seconds())
			firstMu.Unlock()
		}
		total += int64(n)
		if err == io.EOF {
			return total, nil
		}
		if err != nil {
			return total, err
		}
	}
}

func main() {
	flag.Parse()
	if *clientAddr != "" {
		if err := runClient(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		return
	}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		log.Fatal(err)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go serveCarrier(c)
	}
}
