"""What the Python test peers share: a threaded TCP server on loopback, a request handler
that reads exact byte counts, and the command line PORT [READYFILE]."""
import os
import socketserver
import sys


class Handler(socketserver.BaseRequestHandler):
    def read(self, n):
        """Exactly n bytes; EOFError when the client closes first."""
        data = b""
        while len(data) < n:
            chunk = self.request.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def serve(handler):
    """Serves on 127.0.0.1:PORT (0: any free port); the READYFILE, when given, appears once it
    listens and holds the port."""
    server = Server(("127.0.0.1", int(sys.argv[1])), handler)
    if len(sys.argv) > 2:
        with open(sys.argv[2] + ".tmp", "w") as f:
            f.write("%d\n" % server.server_address[1])
        os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()
