// The harness as a client (-dial host:port), for the engine's QUIC server tests. The server
// side of the test echoes every stream (bytes back, FIN after FIN) and every datagram.
// Each job prints one result line on stdout ("ok ..." or "fail ...") and exits 0 for ok:
//
//	streams   -streams N -bytes B: N streams at once, B bytes of a pattern up each, the echo
//	          read back and compared by SHA-256 (large B crosses quic-go's own key updates)
//	early     a first connection for a ticket, then DialEarly twice, each with the ticket
//	          the connection before it left: the line tells whether each request went in
//	          0-RTT ("early=1,1") and that both were answered (quic-go does not offer one
//	          ticket twice)
//	datagrams -count N: N datagrams one after another, each echoed
//	reset     one echo, then "ready"; once the file named by -go-on exists, writes again and
//	          tells whether the connection ended by a stateless reset
//	replay    a first connection for a ticket, then DialEarly twice with that same ticket (a
//	          session cache that keeps the first and offers it again): the line tells
//	          whether each request went in 0-RTT ("replay=1,0": the second refused, its
//	          request sent again in 1-RTT on the connection that follows), how many
//	          0-RTT attempts the server rejected, and that both requests were answered
//	tokens    one echo on a first connection, kept open until the server's NEW_TOKEN token
//	          is stored, then a second connection with that token and one echo; tells the tokens
//	          stored ("tokens=2": one from each connection)
//	idle      one echo, then nothing: tells whether the connection ended by the idle
//	          time-out (the shorter of -idle and the server's)
package main

import (
	"bytes"
	"context"
	"crypto/sha256"
	"crypto/tls"
	"errors"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

func runClient(addr, job string, streams int, size int64, count int, goOn string, idle time.Duration) int {
	tc := &tls.Config{InsecureSkipVerify: true, NextProtos: []string{"h3"}, ServerName: "localhost"}
	qc := &quic.Config{MaxIdleTimeout: idle, EnableDatagrams: job == "datagrams"}
	var err error
	var line string
	switch job {
	case "streams":
		line, err = clientStreams(addr, tc, qc, streams, size)
	case "early":
		line, err = clientEarly(addr, tc, qc)
	case "datagrams":
		line, err = clientDatagrams(addr, tc, qc, count)
	case "reset":
		line, err = clientReset(addr, tc, qc, goOn)
	case "replay":
		line, err = clientReplay(addr, tc, qc)
	case "tokens":
		line, err = clientTokens(addr, tc, qc)
	case "idle":
		line, err = clientIdle(addr, tc, qc)
	default:
		err = fmt.Errorf("unknown job %q", job)
	}
	if err != nil {
		fmt.Printf("fail %v\n", err)
		return 1
	}
	fmt.Printf("ok %s\n", line)
	return 0
}

func pattern(n int64, seed byte) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(int64(i)*131+int64(seed)) ^ byte(i>>12)
	}
	return b
}

// echoOnce writes data on a new stream, ends it, and returns what came back.
func echoOnce(ctx context.Context, c quic.Connection, data []byte) ([]byte, error) {
	s, err := c.OpenStreamSync(ctx)
	if err != nil {
		return nil, err
	}
	errc := make(chan error, 1)
	go func() {
		_, err := s.Write(data)
		if err == nil {
			err = s.Close()
		}
		errc <- err
	}()
	got, rerr := io.ReadAll(s)
	if werr := <-errc; werr != nil {
		return nil, werr
	}
	return got, rerr
}

func clientStreams(addr string, tc *tls.Config, qc *quic.Config, n int, size int64) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 10*time.Minute)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tc, qc)
	if err != nil {
		return "", err
	}
	defer c.CloseWithError(0, "")
	var wg sync.WaitGroup
	var mu sync.Mutex
	var first error
	for i := 0; i < n; i++ {
		wg.Add(1)
		go func(i int) {
			defer wg.Done()
			data := pattern(size, byte(i))
			got, err := echoOnce(ctx, c, data)
			if err == nil && sha256.Sum256(got) != sha256.Sum256(data) {
				err = fmt.Errorf("stream %d: %d bytes back, SHA-256 differs", i, len(got))
			}
			if err != nil {
				mu.Lock()
				if first == nil {
					first = err
				}
				mu.Unlock()
			}
		}(i)
	}
	wg.Wait()
	if first != nil {
		return "", first
	}
	return fmt.Sprintf("streams=%d bytes=%d", n, size), nil
}

// A session cache that counts the tickets it was given, so a dial can wait for the next.
type countingCache struct {
	tls.ClientSessionCache
	mu  sync.Mutex
	put int
}

func (c *countingCache) Put(key string, s *tls.ClientSessionState) {
	c.ClientSessionCache.Put(key, s)
	if s != nil {
		c.mu.Lock()
		c.put++
		c.mu.Unlock()
	}
}

func (c *countingCache) waitFor(n int) bool {
	for i := 0; i < 500; i++ {
		c.mu.Lock()
		got := c.put
		c.mu.Unlock()
		if got >= n {
			return true
		}
		time.Sleep(10 * time.Millisecond)
	}
	return false
}

// ticketConnection dials a first connection, echoes once, and closes it once ticketCame
// (which waits a while) says the server's ticket is in the cache.
func ticketConnection(ctx context.Context, addr string, tc *tls.Config, qc *quic.Config, ticketCame func() bool) error {
	c, err := quic.DialAddrContext(ctx, addr, tc, qc)
	if err != nil {
		return err
	}
	defer c.CloseWithError(0, "")
	if got, err := echoOnce(ctx, c, []byte("for a ticket")); err != nil || string(got) != "for a ticket" {
		return fmt.Errorf("first connection: %q %v", got, err)
	}
	if !ticketCame() {
		return errors.New("no ticket came")
	}
	return nil
}

func clientEarly(addr string, tc *tls.Config, qc *quic.Config) (string, error) {
	cache := &countingCache{ClientSessionCache: tls.NewLRUClientSessionCache(4)}
	tc.ClientSessionCache = cache
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	if err := ticketConnection(ctx, addr, tc, qc, func() bool { return cache.waitFor(1) }); err != nil {
		return "", err
	}
	var used []string
	for i := 0; i < 2; i++ {
		ec, err := quic.DialAddrEarlyContext(ctx, addr, tc, qc)
		if err != nil {
			return "", err
		}
		msg := []byte(fmt.Sprintf("early request %d", i))
		// The stream opens and its bytes go before the handshake is complete.
		got, err := echoOnce(ctx, ec, msg)
		if err != nil || !bytes.Equal(got, msg) {
			return "", fmt.Errorf("early connection %d: %q %v", i, got, err)
		}
		<-ec.HandshakeComplete().Done()
		if ec.ConnectionState().TLS.Used0RTT {
			used = append(used, "1")
		} else {
			used = append(used, "0")
		}
		if !cache.waitFor(i + 2) {
			return "", fmt.Errorf("no ticket after early connection %d", i)
		}
		ec.CloseWithError(0, "")
	}
	return fmt.Sprintf("early=%s,%s", used[0], used[1]), nil
}

func clientDatagrams(addr string, tc *tls.Config, qc *quic.Config, n int) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tc, qc)
	if err != nil {
		return "", err
	}
	defer c.CloseWithError(0, "")
	if !c.ConnectionState().SupportsDatagrams {
		return "", errors.New("the server allows no datagrams")
	}
	for i := 0; i < n; i++ {
		m := []byte(fmt.Sprintf("datagram %d", i))
		if err := c.SendMessage(m); err != nil {
			return "", err
		}
		got, err := c.ReceiveMessage()
		if err != nil {
			return "", err
		}
		if !bytes.Equal(got, m) {
			return "", fmt.Errorf("datagram %d came back as %q", i, got)
		}
	}
	return fmt.Sprintf("datagrams=%d", n), nil
}

func clientReset(addr string, tc *tls.Config, qc *quic.Config, goOn string) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tc, qc)
	if err != nil {
		return "", err
	}
	if got, err := echoOnce(ctx, c, []byte("before")); err != nil || string(got) != "before" {
		return "", fmt.Errorf("before the restart: %q %v", got, err)
	}
	fmt.Println("ready")
	for {
		if _, err := os.Stat(goOn); err == nil {
			break
		}
		if ctx.Err() != nil {
			return "", ctx.Err()
		}
		time.Sleep(20 * time.Millisecond)
	}
	// Our next packets reach the restarted server, which answers with a stateless reset.
	for ctx.Err() == nil {
		_, err := echoOnce(ctx, c, []byte("after"))
		if err != nil {
			var sr *quic.StatelessResetError
			if errors.As(err, &sr) {
				return "reset", nil
			}
			select {
			case <-c.Context().Done():
				return "", fmt.Errorf("ended without a reset: %v", err)
			default:
			}
		}
		time.Sleep(50 * time.Millisecond)
	}
	return "", ctx.Err()
}

// A token store that counts the tokens it was given, so a dial can wait for one.
type countingTokens struct {
	quic.TokenStore
	mu  sync.Mutex
	put int
}

func (t *countingTokens) Put(key string, tok *quic.ClientToken) {
	t.TokenStore.Put(key, tok)
	t.mu.Lock()
	t.put++
	t.mu.Unlock()
}

func (t *countingTokens) count() int {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.put
}

func clientTokens(addr string, tc *tls.Config, qc *quic.Config) (string, error) {
	store := &countingTokens{TokenStore: quic.NewLRUTokenStore(4, 4)}
	qc.TokenStore = store
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	for i := 0; i < 2; i++ {
		c, err := quic.DialAddrContext(ctx, addr, tc, qc)
		if err != nil {
			return "", fmt.Errorf("connection %d: %v", i, err)
		}
		msg := []byte(fmt.Sprintf("token round %d", i))
		if got, err := echoOnce(ctx, c, msg); err != nil || !bytes.Equal(got, msg) {
			return "", fmt.Errorf("connection %d: %q %v", i, got, err)
		}
		if i == 0 {
			for store.count() == 0 && ctx.Err() == nil {
				time.Sleep(10 * time.Millisecond)
			}
		}
		c.CloseWithError(0, "")
	}
	return fmt.Sprintf("tokens=%d", store.count()), nil
}

func clientIdle(addr string, tc *tls.Config, qc *quic.Config) (string, error) {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	c, err := quic.DialAddrContext(ctx, addr, tc, qc)
	if err != nil {
		return "", err
	}
	if got, err := echoOnce(ctx, c, []byte("once")); err != nil || string(got) != "once" {
		return "", fmt.Errorf("echo: %q %v", got, err)
	}
	select {
	case <-c.Context().Done():
	case <-ctx.Done():
		return "", errors.New("still open after two minutes")
	}
	_, err = c.AcceptStream(context.Background())
	var it *quic.IdleTimeoutError
	if !errors.As(err, &it) {
		return "", fmt.Errorf("ended otherwise: %v", err)
	}
	return "idle", nil
}

// A session cache that keeps the first ticket it is given and offers it for every dial,
// whatever the TLS stack puts or deletes after. Each dial gets a copy: the stack rewrites
// the state it is handed as it reads it.
type firstTicketCache struct {
	mu sync.Mutex
	s  *tls.ClientSessionState
}

func (c *firstTicketCache) Get(string) (*tls.ClientSessionState, bool) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.s == nil {
		return nil, false
	}
	cp := *c.s
	return &cp, true
}

func (c *firstTicketCache) Put(_ string, s *tls.ClientSessionState) {
	c.mu.Lock()
	defer c.mu.Unlock()
	if c.s == nil && s != nil {
		c.s = s
	}
}

func (c *firstTicketCache) waitForTicket() bool {
	for i := 0; i < 500; i++ {
		if _, ok := c.Get(""); ok {
			return true
		}
		time.Sleep(10 * time.Millisecond)
	}
	return false
}

func clientReplay(addr string, tc *tls.Config, qc *quic.Config) (string, error) {
	cache := &firstTicketCache{}
	tc.ClientSessionCache = cache
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Minute)
	defer cancel()
	if err := ticketConnection(ctx, addr, tc, qc, cache.waitForTicket); err != nil {
		return "", err
	}
	var used []string
	rejected := 0
	for i := 0; i < 2; i++ {
		ec, err := quic.DialAddrEarlyContext(ctx, addr, tc, qc)
		if err != nil {
			return "", err
		}
		msg := []byte(fmt.Sprintf("early request %d", i))
		got, err := echoOnce(ctx, ec, msg)
		if errors.Is(err, quic.Err0RTTRejected) {
			rejected++
			// Refused: the same request again on the connection the handshake goes on with.
			got, err = echoOnce(ctx, ec.NextConnection(), msg)
		}
		if err != nil || !bytes.Equal(got, msg) {
			return "", fmt.Errorf("early connection %d: %q %v", i, got, err)
		}
		<-ec.HandshakeComplete().Done()
		if ec.ConnectionState().TLS.Used0RTT {
			used = append(used, "1")
		} else {
			used = append(used, "0")
		}
		ec.CloseWithError(0, "")
	}
	return fmt.Sprintf("replay=%s,%s rejected=%d", used[0], used[1], rejected), nil
}
