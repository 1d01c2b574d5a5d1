"""Fixtures of the binding's tests: reference servers on 127.0.0.1.

TAVRIN_DIRSERVER names tavrin-dirserver, TAVRIN_LIBRARY the library under
test, TAVRIN_LAYOUT the program that prints the header's record layout.
"""
import os
import re
import socket
import subprocess
import time

import pytest


class Server:
    def __init__(self, *args):
        exe = os.environ.get("TAVRIN_DIRSERVER")
        if not exe:
            pytest.skip("TAVRIN_DIRSERVER is not set")
        self.proc = subprocess.Popen([exe, "--port", "0", *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self.port = None
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            self.stop()
            raise RuntimeError("tavrin-dirserver did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


@pytest.fixture
def make_server():
    servers = []

    def make(*args):
        s = Server(*args)
        servers.append(s)
        return s

    yield make
    for s in servers:
        s.stop()


@pytest.fixture(scope="module")
def server():
    s = Server()
    yield s
    s.stop()


@pytest.fixture
def closed_port():
    """A port on 127.0.0.1 where nothing listens (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
