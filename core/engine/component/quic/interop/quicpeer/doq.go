package main

// The DNS-over-QUIC mode (-doq, RFC 9250): ALPN "doq", one query per client stream, framed
// with a two-byte length and ended by the client's FIN. Answers come from a small table:
//
//	a.test.      A 192.0.2.1
//	b.test.      A 192.0.2.2
//	empty.test.  a reply of length 0
//	close0.test. the connection is closed with application code 0 instead of an answer
//	hold.test.   no answer until the client gives up on the stream
//	other names  NXDOMAIN
//
// Every answer carries in its additional section a TXT record "doq.info." with the id the
// query came with and whether its FIN arrived ("id=0 fin=true"). The log (stderr) has one
// line per query (with the client's address, one per connection), one per idle close, and one
// per connection end with the client's code.

import (
	"context"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"os"
	"sync"
	"time"

	quic "github.com/lucas-clemente/quic-go"
	"golang.org/x/net/dns/dnsmessage"
)

// Serves the queries of one connection. With closeIdle, the connection is closed with code 0
// once no query has come for that long after the last answer.
func serveDoQ(c quic.Connection, closeIdle time.Duration) {
	var mu sync.Mutex
	started := 0
	for {
		s, err := c.AcceptStream(context.Background())
		if err != nil {
			var app *quic.ApplicationError
			if errors.As(err, &app) && app.Remote {
				fmt.Fprintf(os.Stderr, "doq: closed by client with code %d\n", app.ErrorCode)
			} else {
				fmt.Fprintf(os.Stderr, "doq: ended: %v\n", err)
			}
			return
		}
		mu.Lock()
		started++
		mu.Unlock()
		go func() {
			doqJob(c, s)
			if closeIdle <= 0 {
				return
			}
			mu.Lock()
			seen := started
			mu.Unlock()
			time.AfterFunc(closeIdle, func() {
				mu.Lock()
				idle := started == seen
				mu.Unlock()
				if idle {
					fmt.Fprintf(os.Stderr, "doq: idle close\n")
					c.CloseWithError(0, "idle")
				}
			})
		}()
	}
}

func doqJob(c quic.Connection, s quic.Stream) {
	defer s.Close()
	var l [2]byte
	if _, err := io.ReadFull(s, l[:]); err != nil {
		return
	}
	q := make([]byte, binary.BigEndian.Uint16(l[:]))
	if _, err := io.ReadFull(s, q); err != nil {
		return
	}
	// The FIN follows the query at once.
	s.SetReadDeadline(time.Now().Add(5 * time.Second))
	var one [1]byte
	n, err := s.Read(one[:])
	fin := n == 0 && err == io.EOF
	var p dnsmessage.Parser
	h, err := p.Start(q)
	if err != nil {
		fmt.Fprintf(os.Stderr, "doq: bad query: %v\n", err)
		return
	}
	question, err := p.Question()
	if err != nil {
		fmt.Fprintf(os.Stderr, "doq: no question: %v\n", err)
		return
	}
	name := question.Name.String()
	fmt.Fprintf(os.Stderr, "doq: query id=%d fin=%v name=%s from=%s\n", h.ID, fin, name, c.RemoteAddr())
	switch name {
	case "empty.test.":
		s.Write([]byte{0, 0})
		return
	case "close0.test.":
		c.CloseWithError(0, "")
		return
	case "hold.test.":
		s.SetReadDeadline(time.Time{})
		<-s.Context().Done()
		return
	}
	b := dnsmessage.NewBuilder(nil, dnsmessage.Header{ID: h.ID, Response: true, RecursionDesired: h.RecursionDesired, RecursionAvailable: true})
	b.EnableCompression()
	answers := map[string][4]byte{"a.test.": {192, 0, 2, 1}, "b.test.": {192, 0, 2, 2}}
	ip, known := answers[name]
	if !known {
		b = dnsmessage.NewBuilder(nil, dnsmessage.Header{ID: h.ID, Response: true, RCode: dnsmessage.RCodeNameError})
	}
	b.StartQuestions()
	b.Question(question)
	b.StartAnswers()
	if known && question.Type == dnsmessage.TypeA {
		b.AResource(dnsmessage.ResourceHeader{Name: question.Name, Class: dnsmessage.ClassINET, TTL: 60}, dnsmessage.AResource{A: ip})
	}
	b.StartAdditionals()
	info := dnsmessage.MustNewName("doq.info.")
	b.TXTResource(dnsmessage.ResourceHeader{Name: info, Class: dnsmessage.ClassINET},
		dnsmessage.TXTResource{TXT: []string{fmt.Sprintf("id=%d fin=%v", h.ID, fin)}})
	out, err := b.Finish()
	if err != nil {
		fmt.Fprintf(os.Stderr, "doq: building the answer: %v\n", err)
		return
	}
	framed := make([]byte, 2+len(out))
	binary.BigEndian.PutUint16(framed, uint16(len(out)))
	copy(framed[2:], out)
	s.Write(framed)
}
