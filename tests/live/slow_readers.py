# Clients that send thousands of requests at once (pipelined) and take the
# answers a little at a time: COUNT of them on PORT, then one real scrape,
# which prints "answered SECONDS" or "not answered: REASON".
import socket, sys, threading, time

port, count, wait = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
many = b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 6000
slow = []
for _ in range(count):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    slow.append([s, many])
done = False

def readers():
    while not done:
        for c in slow:
            try:
                if c[1]:
                    c[1] = c[1][c[0].send(c[1]):]
            except OSError:
                pass
            try:
                c[0].recv(1024)
            except OSError:
                pass
        time.sleep(2)

t = threading.Thread(target=readers)
t.start()
time.sleep(2)
start = time.time()
try:
    s = socket.create_connection(("127.0.0.1", port), timeout=wait)
    s.sendall(b"GET /metrics HTTP/1.0\r\nHost: x\r\n\r\n")
    answer = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        answer += b
    ok = answer.startswith(b"HTTP/1.1 200 OK") and b"# EOF\n" in answer
    print("answered %.1f" % (time.time() - start) if ok else "not answered: %r" % answer[:100])
except OSError as e:
    print("not answered: %s after %.1f s" % (e, time.time() - start))
done = True
t.join()
