#!/usr/bin/env python3
"""A small HTTPS server for the update service's tests, on 127.0.0.1 and a free port.

Usage: https_test_server.py ROOT PORTFILE CERT KEY

Serves the files under ROOT. Paths with a segment "status-N" answer status N, "short-N"
announces N + 100 bytes and sends N, "loop" redirects to itself, "to-http" redirects to the
same path on plain http, and "stall" answers after 30 s. Every request's path and
User-Agent go to ROOT/requests.log. The chosen port is written to PORTFILE once the server
listens.
"""
import http.server
import os
import ssl
import sys
import time

root, portfile, cert, key = sys.argv[1:5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=root, **kwargs)

    def log_message(self, *args):
        pass

    def redirect(self, location):
        self.send_response(302)
        self.send_header('Location', location)
        self.send_header('Content-Length', '0')
        self.end_headers()

    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.path + ' ' + self.headers.get('User-Agent', '') + '\n')
        for segment in self.path.split('/'):
            if segment.startswith('status-'):
                self.send_response(int(segment[7:]))
                self.send_header('Content-Length', '0')
                self.end_headers()
                return
            if segment.startswith('short-'):
                size = int(segment[6:])
                self.send_response(200)
                self.send_header('Content-Length', str(size + 100))
                self.end_headers()
                self.wfile.write(b'x' * size)
                self.wfile.flush()
                self.close_connection = True
                return
            if segment == 'loop':
                self.redirect(self.path)
                return
            if segment == 'to-http':
                port = self.server.server_address[1]
                self.redirect('http://127.0.0.1:%d%s' % (port, self.path.replace('to-http', 'x')))
                return
            if segment == 'stall':
                time.sleep(30)
        super().do_GET()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
