"""The Python binding against the reference server: every request on both
framings, failed log-ons with their causes, whole and broken-off lists, the
record layouts and the callbacks' lifetime."""
import ctypes
import gc
import os
import subprocess
import threading
import time

import pytest

import tavrin

FRAMINGS = [pytest.param(tavrin.TEXT, id="text"), pytest.param(tavrin.BINARY, id="binary")]
# The list paths: the library's own end report (Tavrin_GetListEx) where it
# has it, and the count + list + idle deadline pattern, which every library has.
LIST_PATHS = [pytest.param("ex", id="getlistex"), pytest.param("count", id="count-and-deadline")]


@pytest.fixture(params=LIST_PATHS)
def list_path(request, monkeypatch):
    if request.param == "ex":
        if not tavrin.has_list_end():
            pytest.skip("the library has no Tavrin_GetListEx")
    else:
        monkeypatch.setattr(tavrin._api, "Tavrin_GetListEx", None)
    return request.param


def listing(conn, framing, **kw):
    return conn.list_binary(**kw) if framing == tavrin.BINARY else conn.list_text(**kw)


def ident(entry):
    return entry.id if isinstance(entry, tavrin.Device) else entry.item0


# ---- layouts -------------------------------------------------------------

def header_layout():
    exe = os.environ.get("TAVRIN_LAYOUT")
    if not exe:
        pytest.skip("TAVRIN_LAYOUT is not set")
    sizes, offsets = {}, {}
    for line in subprocess.run([exe], check=True, capture_output=True, text=True).stdout.splitlines():
        name, value = line.split()
        if "." in name:
            record, field = name.split(".")
            offsets.setdefault(record, {})[field] = int(value)
        else:
            sizes[name] = int(value)
    return {r: (sizes[r], offsets[r]) for r in sizes}


def test_layout_table_is_the_compiled_header():
    assert tavrin.RECORD_LAYOUTS == header_layout()


def test_records_are_checked_at_import():
    tavrin._check_layouts(tavrin._RECORDS, header_layout())
    broken = dict(tavrin.RECORD_LAYOUTS)
    size, offsets = broken["NvsTextEntry"]
    broken["NvsTextEntry"] = (size, dict(offsets, iItem5=104))
    with pytest.raises(tavrin.LayoutError, match=r"NvsTextEntry\.iItem5 at 100, the header says 104"):
        tavrin._check_layouts(tavrin._RECORDS, broken)

    class Short(ctypes.Structure):
        _fields_ = [("szField5", ctypes.c_char * 32), ("iField6", ctypes.c_int16)]

    with pytest.raises(tavrin.LayoutError, match="NvsConnectResult: 34 bytes, the header says 36"):
        tavrin._check_layouts(dict(tavrin._RECORDS, NvsConnectResult=Short), tavrin.RECORD_LAYOUTS)


# ---- requests --------------------------------------------------------------

@pytest.mark.parametrize("framing", FRAMINGS)
def test_count(server, framing):
    with tavrin.Connection("127.0.0.1", server.port) as c:
        assert c.count(framing) == 12


@pytest.mark.parametrize("framing", FRAMINGS)
def test_whole_list(server, framing, list_path):
    with tavrin.Connection("127.0.0.1", server.port) as c:
        entries = list(listing(c, framing))
        assert [ident(e) for e in entries] == ["NVS-%d" % n for n in range(1001, 1013)]
        first = entries[0]
        if framing == tavrin.BINARY:
            assert (first.name, first.address) == ("Cam-East", "10.1.2.3/8000")
        else:
            assert (first.item1, first.item2, first.item3, first.item4, first.item5) == \
                ("Cam-East", 1, "10.1.2.3/8000", "IPC-B200", 1)
        assert "NVS-1001" in repr(first)


def test_queries(server):
    with tavrin.Connection("127.0.0.1", server.port) as c:
        assert c.query_id("NVS-1002").name == "Cam-West"
        assert c.query_name("Cam-West").id == "NVS-1002"
        assert c.query_text("NVS-1001") == c.query_text("NVS-1001")
        answer = c.query_text("NVS-1001")
        assert (answer.item0, answer.item1, answer.item2) == ("Cam-East", "10.1.2.3/8000", 1)
        assert c.server_version().startswith("tavrin-dirserver")
        for body, code in [(lambda: c.query_id("no-such-device"), tavrin.ERR_NOT_FOUND),
                           (lambda: c.query_text("no-such-device"), tavrin.ERR_WRONG_REPLY)]:
            with pytest.raises(tavrin.TavrinError) as e:
                body()
            assert e.value.result == code and e.value.result_text == tavrin.result_text(code)


@pytest.mark.parametrize("args, code", [
    (("NVS-1001", "user"), 0),
    (("NVS-1001", ""), tavrin.ERR_USER_INVALID),
    (("NVS-1001", "user", "badproxy"), tavrin.ERR_PROXY_INVALID),
    (("NVS-9999", "user"), tavrin.ERR_WRONG_REPLY),
    (("NVS-1001", "user", "", "", "", -1), tavrin.ERR_TIMEOUT),
])
def test_connect(server, args, code):
    with tavrin.Connection("127.0.0.1", server.port) as c:
        if code == 0:
            info = c.connect(*args)
            assert info.text == "10.1.2.3:8000/live"
        else:
            with pytest.raises(tavrin.TavrinError) as e:
                c.connect(*args)
            assert e.value.result == code


def test_request_cause(make_server):
    # Every second request gets no reply: the count waits out the reply wait.
    s = make_server("--drop-every", "1")
    with tavrin.Connection("127.0.0.1", s.port) as c:
        with pytest.raises(tavrin.TavrinError) as e:
            c.count(tavrin.TEXT)
        assert e.value.result == tavrin.ERR_TIMEOUT
        if tavrin._api.Tavrin_LastRequestError is not None:
            assert e.value.request_error == 502 and "(502)" in str(e.value)
        else:
            assert e.value.request_error == 0


def test_closed_connection_refuses_requests(server):
    c = tavrin.Connection("127.0.0.1", server.port)
    with c:
        assert c.handle >= 0
    assert c.handle == -1
    with pytest.raises(ValueError):
        c.count()
    c.close()  # twice is harmless


# ---- failed log-ons ------------------------------------------------------

@pytest.mark.parametrize("server_name, port, cause, text", [
    ("127.0.0.1", "closed", tavrin.LOGON_REFUSED, None),
    ("224.0.0.1", "open", tavrin.LOGON_BAD_ADDRESS, None),
    ("no-such-host.invalid", "open", tavrin.LOGON_UNRESOLVED, None),
    ("127.0.0.1", 69, tavrin.ERR_ARG, "port 69 is outside 70 to 65535"),
    ("127.0.0.1", 99999, tavrin.ERR_ARG, "port 99999 is outside 70 to 65535"),
])
def test_logon_causes(server, closed_port, server_name, port, cause, text):
    port = {"closed": closed_port, "open": server.port}.get(port, port)
    with pytest.raises(tavrin.LogonError) as e:
        tavrin.Connection(server_name, port)
    err = e.value
    assert (err.result, err.cause, err.server, err.port) == (-1, cause, server_name, port)
    want = text or tavrin.result_text(cause)
    # The cause first, then what was tried.
    assert str(err) == "%s (%d): log-on to %s port %d failed" % (want, cause, server_name, port)


def test_logon_duplicate(server):
    with tavrin.Connection("127.0.0.1", server.port):
        with pytest.raises(tavrin.LogonError) as e:
            tavrin.Connection("127.0.0.1", server.port)
        assert e.value.cause == tavrin.LOGON_DUPLICATE
        with tavrin.Connection("127.0.0.1", server.port, allow_duplicate=True) as second:
            assert second.count() == 12


# ---- lists that do not arrive whole, or are left early -------------------

@pytest.mark.parametrize("framing", FRAMINGS)
def test_list_left_early(server, framing, list_path):
    with tavrin.Connection("127.0.0.1", server.port) as c:
        it = listing(c, framing)
        got = [ident(next(it)) for _ in range(3)]
        it.close()  # the rest of this list is discarded
        assert got == ["NVS-1001", "NVS-1002", "NVS-1003"]
        # The next list is whole and holds nothing of the first.
        assert [ident(e) for e in listing(c, framing)] == ["NVS-%d" % n for n in range(1001, 1013)]
        assert c.count(framing) == 12


@pytest.mark.parametrize("framing", FRAMINGS)
def test_list_not_answered(make_server, framing, list_path):
    # Request 1 (the count) is answered, request 2 (the list) is not.
    s = make_server("--drop-every", "2")
    with tavrin.Connection("127.0.0.1", s.port) as c:
        if list_path == "ex":
            tavrin._lib.Tavrin_SetTimeouts(c.handle, 1000, 6000)
        t0 = time.monotonic()
        with pytest.raises(tavrin.ListIncomplete) as e:
            list(listing(c, framing, idle_timeout=1.0))
        assert time.monotonic() - t0 >= 0.9
        assert (e.value.received, e.value.partial) == (0, [])
        assert e.value.end == tavrin.LIST_STALLED
        if list_path == "count":
            assert e.value.expected == 12


@pytest.mark.parametrize("framing", FRAMINGS)
def test_list_broken_off_by_the_server(make_server, framing, list_path):
    # One byte per millisecond: the list takes seconds, and the server is
    # stopped once the first entry has arrived.
    s = make_server("--chunk", "1")
    with tavrin.Connection("127.0.0.1", s.port) as c:
        if list_path == "ex":
            tavrin._lib.Tavrin_SetTimeouts(c.handle, 1000, 6000)
        it = listing(c, framing, idle_timeout=1.0)
        first = next(it)
        s.stop()
        with pytest.raises(tavrin.ListIncomplete) as e:
            for _ in it:
                pass
        assert ident(first) == "NVS-1001"
        assert 1 <= e.value.received < 12 and e.value.partial[0] == first
        assert e.value.end in (tavrin.LIST_LOST, tavrin.LIST_STALLED)


# ---- callbacks -----------------------------------------------------------

def test_receivers_are_kept_alive(server):
    events, texts = [], []
    lock = threading.Lock()

    def tap(tag, event, data):
        with lock:
            events.append((event, len(data)))

    tavrin.set_wire_tap(tap)
    tavrin.set_debug_output(lambda text: texts.append(text))
    del tap
    gc.collect()
    try:
        with tavrin.Connection("127.0.0.1", server.port) as c:
            assert c.count(tavrin.BINARY) == 12
            assert list(c.list_binary()) and list(c.list_text())
    finally:
        tavrin.set_wire_tap(None)
        tavrin.set_debug_output(None)
    kinds = {e for e, _ in events}
    assert {tavrin.WIRE_SENT, tavrin.WIRE_RECEIVED} <= kinds
    # The connection's receive thread is started and closed: its fixed trace texts.
    assert "CreateThread receive thread" in texts and "CloseHandle" in texts


def test_lists_on_several_threads(server):
    # Two connections listed at once, each on its own thread, and two lists
    # on one connection from two threads (the module runs them one by one).
    results, errors = [], []

    def work(conn, framing):
        try:
            results.append([ident(e) for e in listing(conn, framing)])
        except Exception as e:  # reported below
            errors.append(e)

    with tavrin.Connection("127.0.0.1", server.port) as a, \
            tavrin.Connection("127.0.0.1", server.port, allow_duplicate=True) as b:
        threads = [threading.Thread(target=work, args=args)
                   for args in [(a, tavrin.BINARY), (b, tavrin.TEXT), (a, tavrin.TEXT), (a, tavrin.BINARY)]]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    assert not errors
    assert results == [["NVS-%d" % n for n in range(1001, 1013)]] * 4


def test_windows_zip_finds_its_dll(monkeypatch, tmp_path):
    # In the zip the module is share/tavrin/python/tavrin/__init__.py; the DLL is bin/tavrin.dll.
    top = tmp_path / "tavrin-win64"
    module = top / "share" / "tavrin" / "python" / "tavrin" / "__init__.py"
    monkeypatch.setattr(tavrin.sys, "platform", "win32")
    monkeypatch.setattr(tavrin, "__file__", str(module))
    monkeypatch.delenv("TAVRIN_LIBRARY", raising=False)
    assert tavrin._candidates() == [str(top / "bin" / "tavrin.dll"), "tavrin.dll"]


class FakeListEx:
    """Stands in for Tavrin_GetListEx: delivers entries and the end from a thread of its own."""

    def __init__(self, count, end, total):
        self.count, self.end, self.total = count, end, total
        self.threads = []

    def __call__(self, tag, c1, c2, list_arg, framing, on_dns, on_text, on_end, user):
        def run():
            for i in range(self.count):
                if framing == tavrin.BINARY:
                    info = tavrin.NvsDnsInfo(szId=b"NVS-%d" % (1001 + i))
                    on_dns(None, self.total, ctypes.pointer(info))
                else:
                    entries = (tavrin.NvsTextEntry * 8)()
                    entries[0].szItem0 = b"NVS-%d" % (1001 + i)
                    on_text(None, 1, entries)
            on_end(None, self.end, self.count, self.total)

        t = threading.Thread(target=run)
        self.threads.append(t)
        t.start()
        return 0


@pytest.mark.parametrize("framing", FRAMINGS)
@pytest.mark.parametrize("count, end, total, raises", [
    (3, tavrin.LIST_COMPLETE, 3, None),
    (1, tavrin.LIST_LOST, 3, tavrin.LIST_LOST),
    (0, tavrin.LIST_STALLED, 3, tavrin.LIST_STALLED),
    (0, tavrin.LIST_COMPLETE, 0, None),
])
def test_library_reported_end(server, monkeypatch, framing, count, end, total, raises):
    # How the iterator reads the end that a library with Tavrin_GetListEx reports.
    fake = FakeListEx(count, end, total)
    monkeypatch.setattr(tavrin._api, "Tavrin_GetListEx", fake)
    with tavrin.Connection("127.0.0.1", server.port) as c:
        got = []
        if raises is None:
            got = [ident(e) for e in listing(c, framing)]
        else:
            with pytest.raises(tavrin.ListIncomplete) as e:
                for entry in listing(c, framing):
                    got.append(ident(entry))
            assert (e.value.end, e.value.received, e.value.expected) == (raises, count, total)
        assert got == ["NVS-%d" % (1001 + i) for i in range(count)]
        # Left early, the iterator waits for the end before the next list.
        if count > 1:
            fake.count = fake.total = 3
            it = listing(c, framing)
            next(it)
            it.close()
            assert [ident(e) for e in listing(c, framing)] == ["NVS-1001", "NVS-1002", "NVS-1003"]
    for t in fake.threads:
        t.join(10)
