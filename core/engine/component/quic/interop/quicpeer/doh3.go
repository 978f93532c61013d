package main

// The DNS-over-HTTPS-on-HTTP/3 mode (-doh3): quic-go's http3 server (ALPN h3) answers
// GET /dns-query?dns=<base64url, unpadded> (a.test. A 192.0.2.1, b.test. A 192.0.2.2, other
// names NXDOMAIN), and the TCP port
// of the same number answers every connection with bytes that are no TLS (a broken TLS
// service). With -zero-rtt early data is taken; with -close-idle each connection is closed
// with code 0 that long after its last answer. The log has one line per request:
// "doh3: query id=<id> 0rtt=<bool> from=<client address>", and one per idle close.

import (
	"context"
	"encoding/base64"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"sync"
	"time"

	"crypto/tls"

	quic "github.com/lucas-clemente/quic-go"
	"github.com/lucas-clemente/quic-go/http3"
	"golang.org/x/net/dns/dnsmessage"
)

// Remembers each accepted connection by its client address, so the handler can tell whether
// the request came in early data and close the connection later.
type doh3Listener struct {
	quic.EarlyListener
	mu    sync.Mutex
	conns map[string]quic.EarlyConnection
}

func (l *doh3Listener) Accept(ctx context.Context) (quic.EarlyConnection, error) {
	c, err := l.EarlyListener.Accept(ctx)
	if err == nil {
		l.mu.Lock()
		l.conns[c.RemoteAddr().String()] = c
		l.mu.Unlock()
	}
	return c, err
}

func (l *doh3Listener) conn(addr string) quic.EarlyConnection {
	l.mu.Lock()
	defer l.mu.Unlock()
	return l.conns[addr]
}

func brokenTLS(addr string) {
	ln, err := net.Listen("tcp", addr)
	if err != nil {
		log.Fatal(err)
	}
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			c.Write([]byte("this is not TLS\r\n\r\n"))
			io.CopyN(io.Discard, c, 1)
			c.Close()
		}()
	}
}

func runDoH3(addr string, tc *tls.Config, qc *quic.Config, closeIdle time.Duration) {
	tc = tc.Clone()
	tc.NextProtos = []string{"h3"}
	inner, err := quic.ListenAddrEarly(addr, tc, qc)
	if err != nil {
		log.Fatal(err)
	}
	ln := &doh3Listener{EarlyListener: inner, conns: map[string]quic.EarlyConnection{}}
	go brokenTLS(inner.Addr().String())
	var mu sync.Mutex
	served := map[string]int{}
	mux := http.NewServeMux()
	mux.HandleFunc("/dns-query", func(w http.ResponseWriter, r *http.Request) {
		wire, err := base64.RawURLEncoding.DecodeString(r.URL.Query().Get("dns"))
		var q dnsmessage.Message
		if err == nil {
			err = q.Unpack(wire)
		}
		if err != nil || len(q.Questions) != 1 || r.Method != http.MethodGet {
			http.Error(w, "bad query", http.StatusBadRequest)
			return
		}
		c := ln.conn(r.RemoteAddr)
		early := c != nil && c.ConnectionState().TLS.Used0RTT
		fmt.Fprintf(os.Stderr, "doh3: query id=%d 0rtt=%v from=%s\n", q.Header.ID, early, r.RemoteAddr)
		out, err := doh3Answer(q)
		if err != nil {
			http.Error(w, err.Error(), http.StatusInternalServerError)
			return
		}
		w.Header().Set("Content-Type", "application/dns-message")
		w.Write(out)
		if closeIdle > 0 && c != nil {
			mu.Lock()
			served[r.RemoteAddr]++
			seen := served[r.RemoteAddr]
			mu.Unlock()
			time.AfterFunc(closeIdle, func() {
				mu.Lock()
				now := served[r.RemoteAddr]
				mu.Unlock()
				if now == seen {
					fmt.Fprintf(os.Stderr, "doh3: idle close from=%s\n", r.RemoteAddr)
					c.CloseWithError(0, "idle")
				}
			})
		}
	})
	fmt.Fprintf(os.Stderr, "listening %s (DoH3)\n", inner.Addr())
	srv := &http3.Server{Handler: mux, TLSConfig: tc, QuicConfig: qc}
	log.Fatal(srv.ServeListener(ln))
}

func doh3Answer(q dnsmessage.Message) ([]byte, error) {
	question := q.Questions[0]
	answers := map[string][4]byte{"a.test.": {192, 0, 2, 1}, "b.test.": {192, 0, 2, 2}}
	ip, known := answers[question.Name.String()]
	h := dnsmessage.Header{ID: q.Header.ID, Response: true, RecursionDesired: q.Header.RecursionDesired, RecursionAvailable: true}
	if !known {
		h.RCode = dnsmessage.RCodeNameError
	}
	b := dnsmessage.NewBuilder(nil, h)
	b.StartQuestions()
	b.Question(question)
	b.StartAnswers()
	if known && question.Type == dnsmessage.TypeA {
		b.AResource(dnsmessage.ResourceHeader{Name: question.Name, Class: dnsmessage.ClassINET, TTL: 60}, dnsmessage.AResource{A: ip})
	}
	return b.Finish()
}
