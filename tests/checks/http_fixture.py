# Small HTTP(S) servers for the service check tests:
#   http_fixture.py ADDRESS SERVER...
# SERVER is "-" for plain HTTP or "CERT,KEY" for HTTPS. Prints the ports the
# servers listen on, in order, on one line; then each answers:
#   /status/NNN   status NNN with a short body
#   /text         200 with "Kestrune: всё хорошо" in the body
#   /edge-text    200, the text ending exactly at 64 KiB
#   /late-text    200, the text starting just after 64 KiB
#   /redirect     301 to /text
import http.server
import ssl
import sys
import threading

LIMIT = 64 * 1024
TEXT = "Kestrune: всё хорошо".encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        headers = {}
        if self.path.startswith("/status/"):
            code, body = int(self.path.split("/")[2]), b"status page\n"
        elif self.path == "/text":
            code, body = 200, b"<html><body>" + TEXT + b"</body></html>\n"
        elif self.path == "/edge-text":
            code, body = 200, b"x" * (LIMIT - len(TEXT)) + TEXT + b"y" * 1000
        elif self.path == "/late-text":
            code, body = 200, b"x" * (LIMIT - len(TEXT) + 1) + TEXT
        elif self.path == "/redirect":
            code, body = 301, b""
            headers["Location"] = "/text"
        else:
            code, body = 404, b"not here\n"
        self.send_response(code)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the check read what it needed and went

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # checks hang up early, and a TLS check never sends a request


servers = []
for pair in sys.argv[2:]:
    server = Server((sys.argv[1], 0), Handler)
    if pair != "-":
        cert, key = pair.split(",")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        # The handshake runs in the request's thread, not in accept().
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    servers.append(server)
print(" ".join(str(s.server_address[1]) for s in servers), flush=True)
for server in servers[1:]:
    threading.Thread(target=server.serve_forever, daemon=True).start()
servers[0].serve_forever()
