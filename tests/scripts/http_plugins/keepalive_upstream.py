# Keep-alive upstream for proxy_reuse.zjs: every reply tells how many connections it has
# accepted so far; /quit ends it, and it ends by itself after 30 s.
import http.server, sys, threading

accepted = 0
lock = threading.Lock()

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        global accepted
        with lock:
            accepted += 1
        super().setup()

    def do_GET(self):
        body = ("connections %d\n" % accepted).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if self.path == "/quit":
            threading.Thread(target=server.shutdown).start()

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
threading.Timer(30, server.shutdown).start()
server.serve_forever()
