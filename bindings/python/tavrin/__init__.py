"""Python binding of the tavrin client library, pure Python over ctypes.

It loads libtavrin.so.3 (Linux) or tavrin.dll (Windows: the zip's bin/ folder
when the module is used from the zip's share/tavrin/python/, otherwise the DLL
search path); the environment variable TAVRIN_LIBRARY names another file.

    import tavrin

    with tavrin.Connection("127.0.0.1", 7700) as conn:
        print(conn.count(tavrin.TEXT), "devices")
        for device in conn.list_binary():
            print(device.id, device.name, device.address)

Errors
    Every failure of the library is raised as TavrinError, which carries the
    result code (.result), its text (.result_text) and, where the library
    tells more, the cause: LogonError (a failed log-on) has .cause, the
    TAVRIN_LOGON_* code of Tavrin_LastLogonError (405: nothing listens, ...),
    and the server and port that were tried; a failed request has
    .request_error from Tavrin_LastRequestError where the loaded library has
    that export (0 otherwise). ListIncomplete is a list that did not arrive
    whole: the entries that came are in .partial.

Lists
    list_binary() and list_text() are iterators: they yield each entry as it
    arrives and end when the list is complete, or raise ListIncomplete when it
    is not. With a library that has Tavrin_GetListEx the library reports the
    end itself; otherwise the module asks the count first, then the list, and
    waits for that many entries, judging the list incomplete when no entry
    arrives for idle_timeout seconds (the library's own reply wait, 5 s, by
    default). Leaving the loop early (break, an exception, closing the
    iterator) discards the rest of that list: the module waits for its end
    (bounded by the idle deadline) so that late entries never mix with the
    next list on the connection.

Threads
    The library calls back on its own threads: list entries arrive on the
    connection's receive thread, the debug output (set_debug_output) and the
    wire tap (set_wire_tap) on whichever thread handles the bytes. The module
    only queues list entries there; the iterator hands them out on the
    thread that iterates. A function given to set_debug_output or
    set_wire_tap runs on the library's thread: it must return quickly and
    must not call into the library; an exception it raises is dropped.
    The callback objects that ctypes makes are kept alive by the module for
    as long as the library may call them (until the list ends, the receiver
    is replaced, or the connection is closed).
    All methods of one Connection may be called from several threads: the
    library serialises requests on a handle, and the module runs one list at
    a time per connection. Iterate one list on one thread.
    The library releases the GIL during every call, so a callback that needs
    the GIL never blocks a log-off.
"""

import ctypes
import os
import queue
import sys
import threading
import time

__all__ = [
    "TEXT", "BINARY", "TavrinError", "LogonError", "ListIncomplete", "LayoutError",
    "Connection", "Device", "TextEntry", "TextAnswer", "ConnectInfo",
    "version", "result_text", "set_debug_output", "set_wire_tap", "cleanup", "library_path",
    "has_list_end",
]

# ---- Constants of tavrin/tavrin.h -------------------------------------------

TEXT = 0
BINARY = 5

OK = 0
ERR_ARG = -1
ERR_NO_HANDLE = -2
ERR_NOT_FOUND = -103
ERR_NO_DEVICE_KEY = -1013
ERR_CONNECTION_LOST = 107
ERR_PROXY_INVALID = 152
ERR_BAD_REPLY = 301
ERR_TIMEOUT = 302
ERR_USER_INVALID = 303
ERR_WRONG_REPLY = 304

LOGON_UNRESOLVED = 401
LOGON_DUPLICATE = 402
LOGON_TABLE_FULL = 403
LOGON_BAD_ADDRESS = 404
LOGON_REFUSED = 405
LOGON_NO_ANSWER = 406
LOGON_UNREACHABLE = 407
LOGON_NO_SOCKET = 408
LOGON_CANCELLED = 409

# How a list ended (Tavrin_GetListEx).
LIST_COMPLETE = 0
LIST_LOST = 107
LIST_CLOSED = -2
LIST_STALLED = 302

WIRE_SENT = 1
WIRE_RECEIVED = 2
WIRE_SKIPPED = 3

# The library's reply wait: the default idle deadline of a list.
DEFAULT_IDLE_TIMEOUT = 5.0

# ---- Records -----------------------------------------------------------------


class NvsDnsInfo(ctypes.Structure):
    """The device record of the binary path (516 bytes)."""
    _fields_ = [
        ("szClient1", ctypes.c_char * 32),
        ("szClient2", ctypes.c_char * 32),
        ("szAddrPart2", ctypes.c_char * 32),
        ("szName", ctypes.c_char * 32),
        ("dwInfo2", ctypes.c_uint32),
        ("szId", ctypes.c_char * 64),
        ("abReserved1", ctypes.c_uint8 * 72),
        ("dwInfo1", ctypes.c_uint32),
        ("dwInfo3", ctypes.c_uint32),
        ("abReserved2", ctypes.c_uint8 * 8),
        ("szAddrPart1", ctypes.c_char * 32),
        ("abReserved3", ctypes.c_uint8 * 64),
        ("szTime", ctypes.c_char * 32),
        ("abReserved4", ctypes.c_uint8 * 104),
    ]


class NvsTextEntry(ctypes.Structure):
    """One entry of a text list reply (204 bytes)."""
    _fields_ = [
        ("szItem0", ctypes.c_char * 32),
        ("szItem1", ctypes.c_char * 32),
        ("iItem2", ctypes.c_int32),
        ("szItem3", ctypes.c_char * 32),
        ("iItem5", ctypes.c_int32),
        ("iReserved", ctypes.c_int32),
        ("szItem4", ctypes.c_char * 32),
        ("abReserved", ctypes.c_uint8 * 64),
    ]


class NvsTextQuery(ctypes.Structure):
    """The device record of the text path (228 bytes)."""
    _fields_ = [
        ("abReserved", ctypes.c_uint8 * 32),
        ("szItem0", ctypes.c_char * 32),
        ("szItem1", ctypes.c_char * 32),
        ("iItem2", ctypes.c_int32),
        ("szNvsId", ctypes.c_char * 128),
    ]


class NvsConnectRequest(ctypes.Structure):
    """The connection request of Tavrin_ConnectNVS (256 bytes)."""
    _fields_ = [
        ("szArg0", ctypes.c_char * 32),
        ("szArg1", ctypes.c_char * 32),
        ("szArg2", ctypes.c_char * 32),
        ("szArg3", ctypes.c_char * 32),
        ("szArg4", ctypes.c_char * 32),
        ("iArg5", ctypes.c_int32),
        ("szArg6", ctypes.c_char * 92),
    ]


class NvsConnectResult(ctypes.Structure):
    """The answer of Tavrin_ConnectNVS (36 bytes)."""
    _fields_ = [
        ("szField5", ctypes.c_char * 32),
        ("iField6", ctypes.c_int32),
    ]


# The records' sizes and field offsets as tavrin/tavrin.h documents them. The
# ctypes records above are checked against this table at import; the tests
# check the table against the header compiled by a C compiler.
RECORD_LAYOUTS = {
    "NvsDnsInfo": (516, {
        "szClient1": 0, "szClient2": 32, "szAddrPart2": 64, "szName": 96, "dwInfo2": 128, "szId": 132,
        "abReserved1": 196, "dwInfo1": 268, "dwInfo3": 272, "abReserved2": 276, "szAddrPart1": 284,
        "abReserved3": 316, "szTime": 380, "abReserved4": 412}),
    "NvsTextEntry": (204, {
        "szItem0": 0, "szItem1": 32, "iItem2": 64, "szItem3": 68, "iItem5": 100, "iReserved": 104,
        "szItem4": 108, "abReserved": 140}),
    "NvsTextQuery": (228, {"abReserved": 0, "szItem0": 32, "szItem1": 64, "iItem2": 96, "szNvsId": 100}),
    "NvsConnectRequest": (256, {
        "szArg0": 0, "szArg1": 32, "szArg2": 64, "szArg3": 96, "szArg4": 128, "iArg5": 160, "szArg6": 164}),
    "NvsConnectResult": (36, {"szField5": 0, "iField6": 32}),
}


class LayoutError(ImportError):
    """A ctypes record does not have the layout of tavrin/tavrin.h."""


def _check_layouts(records, layouts):
    """Raises LayoutError naming every size or offset that differs."""
    faults = []
    for name, (size, offsets) in layouts.items():
        record = records.get(name)
        if record is None:
            faults.append("%s: no such record" % name)
            continue
        if ctypes.sizeof(record) != size:
            faults.append("%s: %d bytes, the header says %d" % (name, ctypes.sizeof(record), size))
        fields = [f[0] for f in record._fields_]
        if sorted(fields) != sorted(offsets):
            faults.append("%s: fields %s, the header has %s" % (name, sorted(fields), sorted(offsets)))
        for field, offset in offsets.items():
            if field in fields and getattr(record, field).offset != offset:
                faults.append("%s.%s at %d, the header says %d" % (name, field, getattr(record, field).offset, offset))
    if faults:
        raise LayoutError("tavrin: the records do not match tavrin/tavrin.h: " + "; ".join(faults))


_RECORDS = {r.__name__: r for r in (NvsDnsInfo, NvsTextEntry, NvsTextQuery, NvsConnectRequest, NvsConnectResult)}
_check_layouts(_RECORDS, RECORD_LAYOUTS)

# ---- The library -------------------------------------------------------------

if sys.platform == "win32":
    _FUNCTYPE = ctypes.WINFUNCTYPE
    _Loader = ctypes.WinDLL
else:
    _FUNCTYPE = ctypes.CFUNCTYPE
    _Loader = ctypes.CDLL

DnsListCallback = _FUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(NvsDnsInfo))
NvsTextListCallback = _FUNCTYPE(None, ctypes.c_int32, ctypes.POINTER(NvsTextEntry))
TavrinDebugOutput = _FUNCTYPE(None, ctypes.c_char_p)
TavrinWireTap = _FUNCTYPE(None, ctypes.c_int32, ctypes.c_int32, ctypes.POINTER(ctypes.c_uint8), ctypes.c_int32)
TavrinDnsEntryCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(NvsDnsInfo))
TavrinTextEntryCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.POINTER(NvsTextEntry))
TavrinListEndCallback = _FUNCTYPE(None, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32)


def _candidates():
    explicit = os.environ.get("TAVRIN_LIBRARY")
    if explicit:
        return [explicit]
    if sys.platform == "win32":
        # From the zip: <top>/share/tavrin/python/tavrin/__init__.py -> <top>/bin/tavrin.dll
        here = os.path.dirname(os.path.abspath(__file__))
        top = os.path.normpath(os.path.join(here, "..", "..", "..", ".."))
        return [os.path.join(top, "bin", "tavrin.dll"), "tavrin.dll"]
    return ["libtavrin.so.3"]


def _load():
    errors = []
    for name in _candidates():
        if os.sep in name or (os.altsep and os.altsep in name):
            if not os.path.exists(name):
                errors.append("%s: no such file" % name)
                continue
        try:
            return _Loader(name), name
        except OSError as e:
            errors.append("%s: %s" % (name, e))
    raise ImportError("tavrin: the library could not be loaded (" + "; ".join(errors) + ")")


_lib, _lib_name = _load()

_I32 = ctypes.c_int32
_SIGNATURES = {
    "Tavrin_Startup": (_I32, []),
    "Tavrin_Cleanup": (_I32, []),
    "Tavrin_LogonServer": (_I32, [ctypes.c_char_p, _I32, ctypes.c_uint8]),
    "Tavrin_LogoffServer": (_I32, [_I32]),
    "GetDllVersion": (ctypes.c_char_p, []),
    "Tavrin_Query": (_I32, [_I32, ctypes.POINTER(NvsDnsInfo), ctypes.POINTER(NvsTextQuery), _I32]),
    "Tavrin_GetCount": (_I32, [_I32, ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(_I32), _I32]),
    "Tavrin_GetList": (_I32, [_I32, ctypes.c_char_p, ctypes.c_char_p, _I32, DnsListCallback, NvsTextListCallback, _I32]),
    "Tavrin_ConnectNVS": (_I32, [_I32, ctypes.POINTER(NvsConnectRequest), ctypes.POINTER(NvsConnectResult)]),
    "Tavrin_GetServerVersion": (ctypes.c_char_p, [_I32]),
    "Tavrin_SetDebugOutput": (None, [TavrinDebugOutput]),
    "Tavrin_ResultText": (ctypes.c_char_p, [_I32]),
    "Tavrin_SetWireTap": (None, [TavrinWireTap]),
    "Tavrin_LastLogonError": (_I32, []),
}
# Exports of newer libraries, used where the loaded one has them.
_OPTIONAL = {
    "Tavrin_GetListEx": (_I32, [_I32, ctypes.c_char_p, ctypes.c_char_p, _I32, _I32, TavrinDnsEntryCallback,
                                TavrinTextEntryCallback, TavrinListEndCallback, ctypes.c_void_p]),
    "Tavrin_LastRequestError": (_I32, []),
}


class _Api:
    pass


_api = _Api()
for _name, (_restype, _argtypes) in list(_SIGNATURES.items()) + list(_OPTIONAL.items()):
    try:
        _fn = getattr(_lib, _name)
    except AttributeError:
        if _name in _SIGNATURES:
            raise ImportError("tavrin: %s has no export %s" % (_lib_name, _name))
        setattr(_api, _name, None)
        continue
    _fn.restype = _restype
    _fn.argtypes = _argtypes
    setattr(_api, _name, _fn)


def library_path():
    """The name or path the library was loaded by."""
    return _lib_name


def has_list_end():
    """True when the loaded library reports the end of a list itself (Tavrin_GetListEx)."""
    return _api.Tavrin_GetListEx is not None


def _text(b):
    return b.decode("latin-1") if b else ""


def _bytes(s, what):
    if s is None:
        return b""
    if isinstance(s, bytes):
        return s
    try:
        return s.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError("%s: only Latin-1 texts can be sent" % what)


def version():
    """GetDllVersion, e.g. "TAVRIN-3.2.0.0"."""
    return _text(_api.GetDllVersion())


def result_text(code):
    """The library's fixed text for a result code."""
    return _text(_api.Tavrin_ResultText(code))


_start_lock = threading.Lock()
_started = False


def _startup():
    global _started
    with _start_lock:
        if not _started:
            r = _api.Tavrin_Startup()
            if r != OK:
                raise TavrinError(r, "Tavrin_Startup")
            _started = True


# ---- Errors ------------------------------------------------------------------


class TavrinError(Exception):
    """A failure of the library: .result, .result_text, .operation and .request_error."""

    def __init__(self, result, operation, request_error=0, message=None):
        self.result = result
        self.result_text = result_text(result)
        self.operation = operation
        self.request_error = request_error
        self.request_error_text = result_text(request_error) if request_error else ""
        if message is None:
            message = "%s: %s (%d)" % (operation, self.result_text, result)
            if request_error and request_error != result:
                message += ": %s (%d)" % (self.request_error_text, request_error)
        super().__init__(message)


class LogonError(TavrinError):
    """A failed log-on: .cause (a LOGON_* code, or -1), .cause_text, .server and .port."""

    def __init__(self, result, server, port, cause):
        self.cause = cause
        self.server = server
        self.port = port
        if cause == ERR_ARG and not (70 <= port <= 65535):
            why = "port %d is outside 70 to 65535" % port
        elif cause == ERR_ARG and not server:
            why = "no server named"
        else:
            why = result_text(cause)
        self.cause_text = why
        super().__init__(result, "Tavrin_LogonServer",
                         message="%s (%d): log-on to %s port %d failed" % (why, cause, server, port))


class ListIncomplete(TavrinError):
    """A list that did not arrive whole: .expected, .received, .end and .partial (the entries that came)."""

    def __init__(self, operation, end, expected, received, partial):
        self.end = end
        self.expected = expected
        self.received = received
        self.partial = partial
        why = {LIST_LOST: "the connection was lost", LIST_CLOSED: "the connection was closed",
               LIST_STALLED: "no entry within the idle deadline"}.get(end, result_text(end))
        super().__init__(ERR_TIMEOUT if end == LIST_STALLED else end, operation,
                         message="%s: %d of %d entries, %s (%d)" % (operation, received, expected, why, end))


def _request_error():
    fn = _api.Tavrin_LastRequestError
    return fn() if fn is not None else 0


def _check(result, operation):
    if result != OK:
        raise TavrinError(result, operation, _request_error())


# ---- Entries -----------------------------------------------------------------


class _Record:
    __slots__ = ()

    def __eq__(self, other):
        return type(self) is type(other) and all(getattr(self, s) == getattr(other, s) for s in self.__slots__)

    def __hash__(self):
        return hash(tuple(getattr(self, s) for s in self.__slots__))

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__,
                           ", ".join("%s=%r" % (s, getattr(self, s)) for s in self.__slots__))


class Device(_Record):
    """A device of the binary path: list entry or query answer."""
    __slots__ = ("id", "name", "address_part1", "address_part2", "info1", "info2", "info3", "time")

    def __init__(self, info):
        self.id = _text(info.szId)
        self.name = _text(info.szName)
        self.address_part1 = _text(info.szAddrPart1)
        self.address_part2 = _text(info.szAddrPart2)
        self.info1 = info.dwInfo1
        self.info2 = info.dwInfo2
        self.info3 = info.dwInfo3
        self.time = _text(info.szTime)

    @property
    def address(self):
        """"part1/part2", as the server sent it."""
        return self.address_part1 + "/" + self.address_part2


class TextEntry(_Record):
    """An entry of the text list: items 0 to 5 (2 and 5 as numbers)."""
    __slots__ = ("item0", "item1", "item2", "item3", "item4", "item5")

    def __init__(self, e):
        self.item0 = _text(e.szItem0)
        self.item1 = _text(e.szItem1)
        self.item2 = e.iItem2
        self.item3 = _text(e.szItem3)
        self.item4 = _text(e.szItem4)
        self.item5 = e.iItem5


class TextAnswer(_Record):
    """The answer of a text query: items 0 to 2."""
    __slots__ = ("item0", "item1", "item2")

    def __init__(self, q):
        self.item0 = _text(q.szItem0)
        self.item1 = _text(q.szItem1)
        self.item2 = q.iItem2


class ConnectInfo(_Record):
    """The answer of a connection request: fields 5 (text) and 6 (number) of "CONNECTINFO"."""
    __slots__ = ("text", "number")

    def __init__(self, r):
        self.text = _text(r.szField5)
        self.number = r.iField6


# ---- Process-wide receivers --------------------------------------------------

_receiver_lock = threading.Lock()
_debug_cb = None      # the ctypes objects stay referenced while registered
_wire_cb = None
_retired = []         # replaced receivers: a call already running may still finish


def set_debug_output(fn):
    """fn(text) receives every debugger-output text of the library, on the library's thread. None removes it."""
    global _debug_cb

    def call(psz):
        try:
            fn(_text(psz))
        except Exception:  # never into the library
            pass

    with _receiver_lock:
        if _debug_cb is not None:
            _retired.append(_debug_cb)
        _debug_cb = TavrinDebugOutput(call) if fn is not None else None
        _api.Tavrin_SetDebugOutput(_debug_cb or TavrinDebugOutput())


def set_wire_tap(fn):
    """fn(handle, event, data) sees every unit sent (WIRE_SENT), received or skipped; None removes it."""
    global _wire_cb

    def call(tag, event, p, n):
        try:
            fn(tag, event, ctypes.string_at(p, n) if n > 0 and p else b"")
        except Exception:  # never into the library
            pass

    with _receiver_lock:
        if _wire_cb is not None:
            _retired.append(_wire_cb)
        _wire_cb = TavrinWireTap(call) if fn is not None else None
        _api.Tavrin_SetWireTap(_wire_cb or TavrinWireTap())


# ---- Connections -------------------------------------------------------------

_open_lock = threading.Lock()
_open = {}  # handle -> Connection: keeps the list callbacks alive until the log-off


def cleanup():
    """Logs off every connection of the process (Tavrin_Cleanup)."""
    _api.Tavrin_Cleanup()
    with _open_lock:
        for c in _open.values():
            c._forget()
        _open.clear()


class _Collector:
    """One list: entries queued by the receive thread, handed out by the iterator."""

    def __init__(self):
        self.queue = queue.Queue()
        self.live = True      # False once the iterator stopped: entries are dropped
        self.server_count = -1

    def put(self, item):
        if self.live:
            self.queue.put(item)


_END = object()


class Connection:
    """One connection to a directory server; a context manager that logs off on leaving.

    Raises LogonError when the log-on fails. client1/client2 are the two
    client texts sent with counts, lists and binary queries. A connection
    that is not closed stays open, held by the module (its callbacks must stay
    callable), until close() or cleanup().
    """

    def __init__(self, server, port, allow_duplicate=False, client1="", client2=""):
        _startup()
        self.server = server
        self.port = port
        self.client1 = client1
        self.client2 = client2
        self._list_lock = threading.Lock()
        self._handle = -1
        self._keep = []  # callback objects the library may still call
        # Tavrin_GetList's callbacks stay registered until the next list or the log-off.
        self._collector = None
        self._dns_cb = DnsListCallback(self._on_dns)
        self._text_cb = NvsTextListCallback(self._on_text)
        tag = _api.Tavrin_LogonServer(_bytes(server, "server"), int(port), 1 if allow_duplicate else 0)
        if tag < 0:
            # The cause belongs to this thread: read it at once.
            raise LogonError(tag, server, port, _api.Tavrin_LastLogonError())
        self._handle = tag
        with _open_lock:
            _open[tag] = self

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "Connection(%r, %d, handle=%d)" % (self.server, self.port, self._handle)

    @property
    def handle(self):
        """The library's handle of the connection (-1 once closed)."""
        return self._handle

    def close(self):
        """Logs off. After it returns no callback of this connection runs."""
        tag, self._handle = self._handle, -1
        if tag < 0:
            return
        _api.Tavrin_LogoffServer(tag)
        with _open_lock:
            _open.pop(tag, None)
        self._keep = []

    def _forget(self):
        self._handle = -1

    def _tag(self):
        if self._handle < 0:
            raise ValueError("the connection is closed")
        return self._handle

    def _clients(self):
        return _bytes(self.client1, "client1"), _bytes(self.client2, "client2")

    def count(self, framing=TEXT):
        """The number of devices (Tavrin_GetCount) on the framing (TEXT or BINARY)."""
        n = ctypes.c_int32(0)
        c1, c2 = self._clients()
        _check(_api.Tavrin_GetCount(self._tag(), c1, c2, ctypes.byref(n), framing), "Tavrin_GetCount")
        return n.value

    # ---- lists ----

    def list_binary(self, list_arg=0, idle_timeout=DEFAULT_IDLE_TIMEOUT):
        """Iterates over the device list of the binary path (Device entries); see the module's Lists."""
        return self._list(BINARY, list_arg, idle_timeout)

    def list_text(self, idle_timeout=DEFAULT_IDLE_TIMEOUT):
        """Iterates over the text list (TextEntry entries); see the module's Lists."""
        return self._list(TEXT, 0, idle_timeout)

    def devices(self, framing=BINARY, idle_timeout=DEFAULT_IDLE_TIMEOUT):
        """The whole list as a Python list (ListIncomplete when it is not whole)."""
        if framing == BINARY:
            return list(self.list_binary(idle_timeout=idle_timeout))
        return list(self.list_text(idle_timeout=idle_timeout))

    def _list(self, framing, list_arg, idle_timeout):
        # A generator: the list is asked for at the first next(); one list
        # at a time per connection, until the iterator ends or is closed.
        operation = "Tavrin_GetList (%s)" % ("binary" if framing == BINARY else "text")
        with self._list_lock:
            collector = _Collector()
            if _api.Tavrin_GetListEx is not None:
                expected = self._start_list_ex(collector, framing, list_arg)
            else:
                expected = self._start_list(collector, framing, list_arg)
            yield from self._iterate(collector, framing, expected, idle_timeout, operation)

    # The library reports the end: entries and end arrive through per-list callbacks.
    def _start_list_ex(self, collector, framing, list_arg):
        def on_dns(_user, count, p):
            try:
                if p:
                    collector.server_count = count
                    collector.put(Device(p.contents))
            except Exception:
                pass

        def on_text(_user, count, p):
            try:
                for i in range(max(0, min(count, 8)) if p else 0):
                    collector.put(TextEntry(p[i]))
            except Exception:
                pass

        def on_end(_user, end, received, expected):
            collector.queue.put((_END, end, received, expected))

        callbacks = (TavrinDnsEntryCallback(on_dns), TavrinTextEntryCallback(on_text), TavrinListEndCallback(on_end))
        self._keep.append(callbacks)
        c1, c2 = self._clients()
        r = _api.Tavrin_GetListEx(self._tag(), c1, c2, list_arg, framing, callbacks[0], callbacks[1], callbacks[2],
                                  None)
        if r != OK:
            self._keep.remove(callbacks)
            raise TavrinError(r, "Tavrin_GetListEx", _request_error())
        collector.callbacks = callbacks
        return None  # the end callback says how many

    # The count, then the list; the iterator waits for that many entries.
    def _start_list(self, collector, framing, list_arg):
        expected = self.count(framing)
        self._collector = collector
        c1, c2 = self._clients()
        r = _api.Tavrin_GetList(self._tag(), c1, c2, list_arg, self._dns_cb, self._text_cb, framing)
        if r != OK:
            self._collector = None
            raise TavrinError(r, "Tavrin_GetList", _request_error())
        return expected

    # Receive thread (Tavrin_GetList's callbacks): queue and return.
    def _on_dns(self, count, p):
        try:
            c = self._collector
            if c is not None and p:
                c.server_count = count
                c.put(Device(p.contents))
        except Exception:
            pass

    def _on_text(self, count, p):
        try:
            c = self._collector
            if c is not None and p:
                for i in range(max(0, min(count, 8))):
                    c.put(TextEntry(p[i]))
        except Exception:
            pass

    # Where the library reports the end, the module's own deadline is only a
    # safety net behind the library's (the handle's reply wait).
    @staticmethod
    def _wait(expected, idle_timeout):
        return idle_timeout if expected is not None else idle_timeout + 10.0

    @staticmethod
    def _want(collector, framing, expected):
        # Binary: the server's current total in its entries wins; text: more
        # entries than counted mean the same (the loop ends at the count).
        if framing == BINARY and collector.server_count >= 0:
            return collector.server_count
        return expected

    def _iterate(self, collector, framing, expected, idle_timeout, operation):
        received = []
        ended = False
        try:
            while True:
                want = self._want(collector, framing, expected) if expected is not None else -1
                if expected is not None and len(received) >= want:
                    ended = True
                    return
                try:
                    item = collector.queue.get(timeout=self._wait(expected, idle_timeout))
                except queue.Empty:
                    ended = True
                    raise ListIncomplete(operation, LIST_STALLED, want, len(received), received)
                if isinstance(item, tuple) and item and item[0] is _END:
                    ended = True
                    _, end, _got, total = item
                    if end != LIST_COMPLETE:
                        raise ListIncomplete(operation, end, total, len(received), received)
                    return
                received.append(item)
                yield item
        finally:
            collector.live = False
            if not ended:
                self._discard(collector, expected, framing, len(received), idle_timeout)
            if expected is not None and self._collector is collector:
                self._collector = None

    # The iterator was left early: wait (bounded) for the rest of the list, so
    # that it cannot mix with the next one on this connection.
    def _discard(self, collector, expected, framing, got, idle_timeout):
        limit = time.monotonic() + 600.0
        collector.live = True
        try:
            while time.monotonic() < limit:
                if expected is not None and got >= self._want(collector, framing, expected):
                    return
                try:
                    item = collector.queue.get(timeout=self._wait(expected, idle_timeout))
                except queue.Empty:
                    return
                if isinstance(item, tuple) and item and item[0] is _END:
                    return
                got += 1
        finally:
            collector.live = False

    # ---- requests ----

    def query_id(self, device_id):
        """Binary query by identifier; ERR_NOT_FOUND (-103) as TavrinError when unknown."""
        if not device_id:
            raise ValueError("an identifier is needed")
        c1, c2 = self._clients()
        info = NvsDnsInfo(szClient1=c1, szClient2=c2, szId=_bytes(device_id, "device_id")[:63])
        _check(_api.Tavrin_Query(self._tag(), ctypes.byref(info), None, BINARY), "Tavrin_Query (binary)")
        return Device(info)

    def query_name(self, name):
        """Binary query by name (sent in lower case)."""
        if not name:
            raise ValueError("a name is needed")
        c1, c2 = self._clients()
        info = NvsDnsInfo(szClient1=c1, szClient2=c2, szName=_bytes(name, "name")[:31])
        _check(_api.Tavrin_Query(self._tag(), ctypes.byref(info), None, BINARY), "Tavrin_Query (binary)")
        return Device(info)

    def query_text(self, device_id):
        """Text query by identifier ("GETNVSBYID"); ERR_WRONG_REPLY (304) when the server knows no such device."""
        if not device_id:
            raise ValueError("an identifier is needed")
        q = NvsTextQuery(szNvsId=_bytes(device_id, "device_id")[:127])
        _check(_api.Tavrin_Query(self._tag(), None, ctypes.byref(q), TEXT), "Tavrin_Query (text)")
        return TextAnswer(q)

    def connect(self, device, user, proxy="", arg3="", arg4="", arg5=0, arg6=""):
        """Asks the server to arrange a connection to a device (Tavrin_ConnectNVS)."""
        req = NvsConnectRequest(szArg0=_bytes(device, "device")[:31], szArg1=_bytes(user, "user")[:31],
                                szArg2=_bytes(proxy, "proxy")[:31], szArg3=_bytes(arg3, "arg3")[:31],
                                szArg4=_bytes(arg4, "arg4")[:31], iArg5=int(arg5), szArg6=_bytes(arg6, "arg6")[:91])
        res = NvsConnectResult()
        _check(_api.Tavrin_ConnectNVS(self._tag(), ctypes.byref(req), ctypes.byref(res)), "Tavrin_ConnectNVS")
        return ConnectInfo(res)

    def server_version(self):
        """The server's version text (binary path)."""
        p = _api.Tavrin_GetServerVersion(self._tag())
        if p is None:
            raise TavrinError(ERR_NO_HANDLE, "Tavrin_GetServerVersion")
        text = _text(p)
        if not text:
            # The export gives an empty text for every failure.
            err = _request_error()
            raise TavrinError(err or ERR_TIMEOUT, "Tavrin_GetServerVersion", err,
                              message="Tavrin_GetServerVersion: the version was not read" +
                              (": %s (%d)" % (result_text(err), err) if err else ""))
        return text
