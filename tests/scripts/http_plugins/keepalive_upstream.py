# Keep-alive upstream for proxy_reuse.zjs: every reply tells how many connections it has
# accepted so far; /cut sends part of what it promises and hangs up; /quit ends it, and it
# ends by itself after 30 s.
import http.server, os, sys, threading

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
        if self.path == "/cut":
            # Promises more than it sends, then hangs up.
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"only part")
            self.wfile.flush()
            self.close_connection = True
            return
        body = ("connections %d\n" % accepted).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        if self.path == "/quit":
            self.wfile.flush()
            os._exit(0)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
threading.Timer(30, lambda: os._exit(0)).start()
server.serve_forever()
