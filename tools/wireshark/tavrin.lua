-- Wireshark dissector for the tavrin directory protocol.
--
-- One TCP stream carries two kinds of unit, in both directions and in any
-- mix, back to back:
--   command frame     F1 F5 EA F5, 20-byte header, a tab-separated text body
--   directory record  E1 00 00 00, binary, at least 176 bytes
-- The scan below cuts the stream the way the client does: a unit starts
-- where a magic stands and its length field is in range; anything else
-- (a magic with its length out of range included) is skipped one byte at a
-- time. Units split over TCP segments are reassembled.
--
-- Install: copy this file into Wireshark's personal Lua plugin folder
-- (~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins on
-- Windows), or load it for one run: tshark -X lua_script:tavrin.lua ...
-- See docs/WIRESHARK.md for the fields and the preferences.

local tavrin = Proto("tavrin", "Tavrin directory protocol")

local FRAME_MAGIC = 0xF5EAF5F1
local FRAME_HEADER = 20
local FRAME_MAX = 1460
local RECORD_MAGIC = 225
local RECORD_FIXED = 176
local RECORD_MAX = 65711
local RECORD_HELD_MAX = 65535 -- the client's receive buffer holds at most this many bytes
local DEVICE_RECORD = 252
local LIST_MAX_ENTRIES = 8 -- the client drops a text list reply announcing more

local commands = {
    [205] = "server version",
    [306] = "device count",
    [307] = "device list",
    [308] = "device query",
}

local f = {
    frame_magic = ProtoField.uint32("tavrin.frame.magic", "Magic", base.HEX),
    frame_seq = ProtoField.uint16("tavrin.frame.seq", "Sequence", base.DEC),
    frame_length = ProtoField.uint16("tavrin.frame.length", "Frame length", base.DEC),
    frame_reserved = ProtoField.bytes("tavrin.frame.reserved", "Reserved"),
    frame_body_length = ProtoField.uint16("tavrin.frame.body_length", "Body length", base.DEC),
    text_body = ProtoField.string("tavrin.text.body", "Body"),
    text_command = ProtoField.string("tavrin.text.command", "Command word"),
    text_word = ProtoField.string("tavrin.text.word", "Field"),
    text_item = ProtoField.string("tavrin.text.item", "Item"),
    text_count = ProtoField.int32("tavrin.text.count", "Count", base.DEC),
    text_terminated = ProtoField.bool("tavrin.text.terminated", "Terminated"),
    text_trailing = ProtoField.bytes("tavrin.text.trailing", "After the terminator"),

    record_magic = ProtoField.uint32("tavrin.record.magic", "Magic", base.DEC),
    record_length = ProtoField.uint32("tavrin.record.length", "Length", base.DEC),
    record_command = ProtoField.uint32("tavrin.record.command", "Command", base.DEC, commands),
    record_value = ProtoField.int32("tavrin.record.value", "Value", base.DEC),
    record_reply = ProtoField.bool("tavrin.record.reply", "From the server"),
    record_client1 = ProtoField.string("tavrin.record.client1", "Client text 1"),
    record_client2 = ProtoField.string("tavrin.record.client2", "Client text 2"),
    record_name = ProtoField.string("tavrin.record.name", "Name"),
    record_param = ProtoField.bytes("tavrin.record.param", "Parameter slot"),
    record_list_arg = ProtoField.int32("tavrin.record.list_arg", "List argument", base.DEC),
    record_list_arg2 = ProtoField.int32("tavrin.record.list_arg2", "List argument 2", base.DEC),
    record_address = ProtoField.string("tavrin.record.address", "Address"),
    record_address_part1 = ProtoField.string("tavrin.record.address_part1", "Address part 1"),
    record_address_part2 = ProtoField.string("tavrin.record.address_part2", "Address part 2"),
    record_info1 = ProtoField.uint32("tavrin.record.info1", "Info 1", base.DEC),
    record_info2 = ProtoField.uint32("tavrin.record.info2", "Info 2", base.DEC),
    record_info3 = ProtoField.uint32("tavrin.record.info3", "Info 3", base.DEC),
    record_id = ProtoField.string("tavrin.record.id", "Identifier"),
    record_time = ProtoField.string("tavrin.record.time", "Time"),
    record_version = ProtoField.string("tavrin.record.version", "Version text"),
    record_payload = ProtoField.bytes("tavrin.record.payload", "Payload"),

    skipped = ProtoField.uint32("tavrin.skipped", "Skipped bytes", base.DEC),
}
local field_list = {}
for _, v in pairs(f) do
    field_list[#field_list + 1] = v
end
tavrin.fields = field_list

local e = {
    skipped = ProtoExpert.new("tavrin.skipped.expert", "Bytes skipped: no unit begins here", expert.group.MALFORMED,
        expert.severity.WARN),
    frame_length = ProtoExpert.new("tavrin.frame.length.invalid", "Frame length outside 20..1460",
        expert.group.MALFORMED, expert.severity.ERROR),
    body_length = ProtoExpert.new("tavrin.frame.body_length.mismatch", "Body length differs from frame length - 20",
        expert.group.PROTOCOL, expert.severity.WARN),
    record_length = ProtoExpert.new("tavrin.record.length.invalid", "Record length outside 176..65711",
        expert.group.MALFORMED, expert.severity.ERROR),
    record_unheld = ProtoExpert.new("tavrin.record.length.unheld", "Record longer than the client's receive buffer",
        expert.group.PROTOCOL, expert.severity.WARN),
    unterminated = ProtoExpert.new("tavrin.text.unterminated", "Text without terminator", expert.group.PROTOCOL,
        expert.severity.NOTE),
    list_too_long = ProtoExpert.new("tavrin.text.list_too_long", "List reply with more than 8 entries",
        expert.group.PROTOCOL, expert.severity.WARN),
}
tavrin.experts = { e.skipped, e.frame_length, e.body_length, e.record_length, e.record_unheld, e.unterminated,
    e.list_too_long }

tavrin.prefs.port = Pref.uint("TCP port", 7700, "TCP port of the directory server (0: none; heuristics still apply)")
tavrin.prefs.heuristic_records = Pref.bool("Heuristic: accept records of unknown commands", false,
    "Also claim a stream on other ports that starts with a record whose command is not 205, 306, 307 or 308")

local f_tcp_stream = Field.new("tcp.stream")

-- Server side of each TCP stream where the port preference does not tell:
-- {port = the server's port, by_role = learnt from a text role}. The first
-- side to send is taken for the client (the server only ever answers); a
-- text role ("CLIENT" is sent to the server, "REGISTER" by it) overrides
-- that guess, for captures that begin in the middle of a stream.
local server_sides = {}

-- ---- Helpers ---------------------------------------------------------------

-- Field values must be valid UTF-8: bytes above 0x7F are shown as U+FFFD.
local function printable(s)
    return (s:gsub("[\128-\255]", "\239\191\189"))
end

-- Tabs, line ends and other control bytes made visible, for labels.
local function visible(s)
    s = s:gsub("[%z\1-\31\127]", function(c)
        if c == "\t" then return "\\t" end
        if c == "\n" then return "\\n" end
        if c == "\r" then return "\\r" end
        return string.format("\\x%02x", c:byte())
    end)
    return printable(s)
end

-- The text of a fixed-width slot: up to its first NUL.
local function slot_text(tvb, off, width)
    local raw = tvb(off, width):raw()
    local z = raw:find("\0", 1, true)
    if z then raw = raw:sub(1, z - 1) end
    return raw
end

local function add_slot(tree, field, tvb, off, width)
    local s = slot_text(tvb, off, width)
    tree:add(field, tvb(off, width), printable(s))
    return s
end

-- Splits at every separator byte: s separators give s+1 pieces, empty ones
-- included. Returns a list of {text, start offset within s}.
local function split(s, sep)
    local out = {}
    local start = 1
    while true do
        local i = s:find(sep, start, true)
        if not i then
            out[#out + 1] = { s:sub(start), start - 1 }
            return out
        end
        out[#out + 1] = { s:sub(start, i - 1), start - 1 }
        start = i + 1
    end
end

-- A field read as a number the way the client reads it: white space, an
-- optional sign, the decimal digits up to the first other byte, clamped to
-- the int32 range; 0 without digits.
local function read_number(s)
    local sign, digits = s:match("^%s*([+-]?)(%d+)")
    if not digits then return 0 end
    digits = digits:gsub("^0+", "")
    if digits == "" then return 0 end
    local limit = sign == "-" and 2147483648 or 2147483647
    local n = #digits <= 10 and tonumber(digits) or limit + 1
    if n > limit then n = limit end
    return sign == "-" and -n or n
end

-- A range of n bytes at off; zero-length ranges for empty texts.
local function range(tvb, off, n)
    if n == 0 then
        return tvb(off, 0)
    end
    return tvb(off, n)
end

local function le32s(tvb, off)
    return tvb(off, 4):le_int()
end

local function stream_key(pinfo)
    local fi = f_tcp_stream()
    return fi and fi.value or nil
end

-- True when the unit travels from the server, false when to it, nil when
-- neither the port nor anything learnt on this stream tells.
local function from_server(pinfo)
    local port = tavrin.prefs.port
    if port ~= 0 then
        if pinfo.src_port == port then return true end
        if pinfo.dst_port == port then return false end
    end
    local key = stream_key(pinfo)
    local side = key and server_sides[key]
    if side then
        return pinfo.src_port == side.port
    end
    return nil
end

local function learn_server(pinfo, is_from_server, by_role)
    local key = stream_key(pinfo)
    if not key then return end
    local side = server_sides[key]
    if side == nil or (by_role and not side.by_role) then
        server_sides[key] = { port = is_from_server and pinfo.src_port or pinfo.dst_port, by_role = by_role }
    end
end

-- ---- Command frames --------------------------------------------------------

local function dissect_text(tvb, body_off, body_len, tree, pinfo)
    local raw = tvb(body_off, body_len):raw()
    -- The receiver reads the body up to a NUL byte, then up to the terminator.
    local z = raw:find("\0", 1, true)
    if z then raw = raw:sub(1, z - 1) end
    local body_tree = tree:add(f.text_body, range(tvb, body_off, #raw), printable(raw))
    body_tree:set_text("Body: " .. visible(raw))

    local term = raw:find("\n\n\n", 1, true)
    local text = raw
    local t_item
    if term then
        text = raw:sub(1, term - 1)
        t_item = tree:add(f.text_terminated, range(tvb, body_off + term - 1, 3), true)
        local after = #raw - (term + 2)
        if after > 0 then
            tree:add(f.text_trailing, tvb(body_off + term + 2, after)):append_text(" (ignored by the receiver)")
        end
    else
        t_item = tree:add(f.text_terminated, range(tvb, body_off, 0), false)
        t_item:add_proto_expert_info(e.unterminated, "Text without terminator: the receiver uses the whole body")
    end
    t_item:set_generated()

    local words = split(text, "\t")
    local role = words[1][1]
    local cmd = words[2] and words[2][1] or ""
    if words[2] then
        tree:add(f.text_command, range(tvb, body_off + words[2][2], #cmd), printable(cmd))
    end
    local is_reply = role == "REGISTER"
    if role == "REGISTER" or role == "CLIENT" then
        learn_server(pinfo, is_reply, true)
    end

    local count
    if is_reply and (cmd == "NVSNUM" or cmd == "NVSLIST") and words[3] then
        count = read_number(words[3][1])
        local c_item = tree:add(f.text_count, range(tvb, body_off + words[3][2], #words[3][1]), count)
        c_item:set_generated()
        if cmd == "NVSLIST" and count > LIST_MAX_ENTRIES then
            c_item:add_proto_expert_info(e.list_too_long, string.format(
                "List reply announces %d entries: the client drops replies of more than %d", count,
                LIST_MAX_ENTRIES))
        end
    end

    for i, w in ipairs(words) do
        local word, woff = w[1], w[2]
        local w_item = tree:add(f.text_word, range(tvb, body_off + woff, #word), printable(word))
        w_item:set_text(string.format("Field %d: %s", i - 1, visible(word)))
        -- List entries (NVSLIST fields 3 on) and the identifier answer
        -- (GETNVSBYID field 2) hold items separated by ";".
        local has_items = is_reply and
            ((cmd == "NVSLIST" and i >= 4 and i <= (count or 0) + 3) or (cmd == "GETNVSBYID" and i == 3))
        if has_items then
            for k, it in ipairs(split(word, ";")) do
                local i_item = w_item:add(f.text_item, range(tvb, body_off + woff + it[2], #it[1]), printable(it[1]))
                i_item:set_text(string.format("Item %d: %s", k - 1, visible(it[1])))
            end
        end
    end

    local summary = role ~= "" and role or "(empty)"
    if words[2] then summary = summary .. " " .. cmd end
    if count then summary = summary .. " " .. count end
    return summary
end

local function dissect_frame(tvb, off, flen, pinfo, tree)
    local body_len = flen - FRAME_HEADER
    local t = tree:add(tavrin, tvb(off, flen), "Tavrin command frame")
    t:add_le(f.frame_magic, tvb(off, 4))
    local seq = tvb(off + 4, 2):le_uint()
    t:add_le(f.frame_seq, tvb(off + 4, 2))
    t:add_le(f.frame_length, tvb(off + 6, 2))
    t:add(f.frame_reserved, tvb(off + 8, 10))
    local bl_item = t:add_le(f.frame_body_length, tvb(off + 18, 2))
    local bl = tvb(off + 18, 2):le_uint()
    if bl ~= body_len then
        bl_item:add_proto_expert_info(e.body_length, string.format(
            "Body length %d differs from frame length - 20 = %d (the receiver goes by the frame length)", bl,
            body_len))
    end
    local summary = dissect_text(tvb, off + FRAME_HEADER, body_len, t, pinfo)
    t:append_text(string.format(", seq %d, %d bytes: %s", seq, flen, visible(summary)))
    return "Text " .. visible(summary)
end

-- ---- Directory records -----------------------------------------------------

local function dissect_record(tvb, off, rlen, pinfo, tree)
    local t = tree:add(tavrin, tvb(off, rlen), "Tavrin directory record")
    t:add_le(f.record_magic, tvb(off, 4))
    local l_item = t:add_le(f.record_length, tvb(off + 4, 4))
    if rlen > RECORD_HELD_MAX then
        l_item:add_proto_expert_info(e.record_unheld, string.format(
            "Record length %d: the client holds at most %d received bytes and drops this record", rlen,
            RECORD_HELD_MAX))
    end
    local cmd = tvb(off + 8, 4):le_uint()
    local value = le32s(tvb, off + 12)
    t:add_le(f.record_command, tvb(off + 8, 4))
    t:add_le(f.record_value, tvb(off + 12, 4))

    local reply = from_server(pinfo)
    if reply == nil then
        -- Requests are exactly 176 bytes with value 0.
        reply = rlen > RECORD_FIXED or value ~= 0
    end
    t:add(f.record_reply, reply):set_generated()

    add_slot(t, f.record_client1, tvb, off + 16, 32)
    add_slot(t, f.record_client2, tvb, off + 48, 32)
    local name = add_slot(t, f.record_name, tvb, off + 80, 32)
    local id, version
    local device = reply and (cmd == 307 or cmd == 308) and rlen >= DEVICE_RECORD
    local payload_off = RECORD_FIXED
    if device then
        local addr = add_slot(t, f.record_address, tvb, off + 112, 64)
        local slash = addr:find("/", 1, true)
        local p1, p2 = "", ""
        if slash then
            p1, p2 = addr:sub(1, slash - 1), addr:sub(slash + 1)
        end
        t:add(f.record_address_part1, tvb(off + 112, 64), printable(p1)):set_generated()
        t:add(f.record_address_part2, tvb(off + 112, 64), printable(p2)):set_generated()
        t:add_le(f.record_info1, tvb(off + 176, 4))
        t:add_le(f.record_info2, tvb(off + 180, 4))
        t:add_le(f.record_info3, tvb(off + 184, 4))
        id = add_slot(t, f.record_id, tvb, off + 188, 32)
        add_slot(t, f.record_time, tvb, off + 220, 32)
        payload_off = DEVICE_RECORD
    elseif not reply and cmd == 308 then
        id = add_slot(t, f.record_id, tvb, off + 112, 64)
    elseif not reply and cmd == 307 then
        t:add_le(f.record_list_arg, tvb(off + 112, 4))
        t:add_le(f.record_list_arg2, tvb(off + 116, 4))
    else
        t:add(f.record_param, tvb(off + 112, 64))
    end
    if reply and cmd == 205 and rlen > RECORD_FIXED then
        local raw = tvb(off + RECORD_FIXED, rlen - RECORD_FIXED):raw()
        local z = raw:find("\0", 1, true)
        if z then raw = raw:sub(1, z - 1) end
        t:add(f.record_version, tvb(off + RECORD_FIXED, rlen - RECORD_FIXED), printable(raw))
        payload_off = rlen
        version = raw
    end
    if rlen > payload_off then
        t:add(f.record_payload, tvb(off + payload_off, rlen - payload_off))
    end

    local summary = string.format("Record %d %s", cmd, reply and "reply" or "request")
    if reply then summary = summary .. string.format(" value %d", value) end
    if id and id ~= "" then
        summary = summary .. " id " .. visible(id)
    elseif name ~= "" then
        summary = summary .. " name " .. visible(name)
    elseif version then
        summary = summary .. " \"" .. visible(version) .. "\""
    end
    t:append_text(string.format(", %s (%s), %d bytes", summary, commands[cmd] or "unknown command", rlen))
    return summary
end

-- ---- Stream scan -----------------------------------------------------------

-- One run of skipped bytes, with the magics whose length was out of range.
local function flush_skipped(tvb, tree, start, stop, bad)
    if stop <= start then return nil end
    local n = stop - start
    local top = tree:add(tavrin, tvb(start, n), string.format("Tavrin skipped bytes: %d that begin no unit", n))
    local item = top:add(f.skipped, tvb(start, n), n)
    item:add_proto_expert_info(e.skipped, string.format("%d bytes skipped: no frame or record begins here", n))
    for _, b in ipairs(bad) do
        local sub
        if b.kind == "frame" then
            sub = item:add(tavrin, tvb(b.off, 8), "Command frame magic with its length out of range")
            sub:add_le(f.frame_magic, tvb(b.off, 4))
            sub:add_le(f.frame_length, tvb(b.off + 6, 2)):add_proto_expert_info(e.frame_length, string.format(
                "Frame length %d outside 20..1460: not a frame, the receiver skips on byte by byte", b.len))
        else
            sub = item:add(tavrin, tvb(b.off, 8), "Directory record magic with its length out of range")
            sub:add_le(f.record_magic, tvb(b.off, 4))
            sub:add_le(f.record_length, tvb(b.off + 4, 4)):add_proto_expert_info(e.record_length, string.format(
                "Record length %d outside 176..65711: not a record, the receiver skips on byte by byte", b.len))
        end
    end
    return string.format("Skipped %d", n)
end

local function dissect(tvb, pinfo, tree)
    local total = tvb:len()
    local p = 0
    local skip_start = 0
    local bad = {}
    local infos = {}
    pinfo.cols.protocol = "TAVRIN"
    learn_server(pinfo, false, false)

    local function note(s)
        if s then infos[#infos + 1] = s end
    end
    local function need(more)
        note(flush_skipped(tvb, tree, skip_start, p, bad))
        pinfo.desegment_offset = p
        pinfo.desegment_len = more
    end

    local pending = false
    while p < total do
        local left = total - p
        if left < 4 then
            need(DESEGMENT_ONE_MORE_SEGMENT)
            pending = true
            break
        end
        local word = tvb(p, 4):le_uint()
        local unit_len
        if word == RECORD_MAGIC then
            -- The receiver judges a record only once its fixed part is held.
            if left < RECORD_FIXED then
                local rlen = left >= 8 and tvb(p + 4, 4):le_uint() or 0
                need((rlen >= RECORD_FIXED and rlen <= RECORD_MAX) and rlen - left or DESEGMENT_ONE_MORE_SEGMENT)
                pending = true
                break
            end
            local rlen = tvb(p + 4, 4):le_uint()
            if rlen < RECORD_FIXED or rlen > RECORD_MAX then
                bad[#bad + 1] = { kind = "record", off = p, len = rlen }
            elseif left < rlen then
                need(rlen - left)
                pending = true
                break
            else
                note(flush_skipped(tvb, tree, skip_start, p, bad))
                bad = {}
                note(dissect_record(tvb, p, rlen, pinfo, tree))
                unit_len = rlen
            end
        elseif word == FRAME_MAGIC then
            -- The receiver judges a frame only once its header is held.
            if left < FRAME_HEADER then
                need(DESEGMENT_ONE_MORE_SEGMENT)
                pending = true
                break
            end
            local flen = tvb(p + 6, 2):le_uint()
            if flen < FRAME_HEADER or flen > FRAME_MAX then
                bad[#bad + 1] = { kind = "frame", off = p, len = flen }
            elseif left < flen then
                need(flen - left)
                pending = true
                break
            else
                note(flush_skipped(tvb, tree, skip_start, p, bad))
                bad = {}
                note(dissect_frame(tvb, p, flen, pinfo, tree))
                unit_len = flen
            end
        end
        if unit_len then
            p = p + unit_len
            skip_start = p
        else
            p = p + 1
        end
    end
    if not pending then
        note(flush_skipped(tvb, tree, skip_start, p, bad))
    end
    if #infos > 0 then
        pinfo.cols.info = table.concat(infos, "; ")
    elseif pending then
        pinfo.cols.info = "[unit continues in a later segment]"
    end
    return total
end

function tavrin.dissector(tvb, pinfo, tree)
    return dissect(tvb, pinfo, tree)
end

-- Heuristic: a stream on another port whose first segment starts with a
-- command frame header (magic and a frame length in range) or a directory
-- record header (magic, length in range and a known command).
local function heuristic(tvb, pinfo, tree)
    if tvb:len() < 8 then return false end
    local word = tvb(0, 4):le_uint()
    if word == FRAME_MAGIC then
        local flen = tvb(6, 2):le_uint()
        if flen < FRAME_HEADER or flen > FRAME_MAX then return false end
    elseif word == RECORD_MAGIC then
        if tvb:len() < 12 then return false end
        local rlen = tvb(4, 4):le_uint()
        if rlen < RECORD_FIXED or rlen > RECORD_MAX then return false end
        if not commands[tvb(8, 4):le_uint()] and not tavrin.prefs.heuristic_records then return false end
    else
        return false
    end
    pinfo.conversation = tavrin
    dissect(tvb, pinfo, tree)
    return true
end
tavrin:register_heuristic("tcp", heuristic)

local registered_port = 0
local function register_port()
    local tcp_port = DissectorTable.get("tcp.port")
    if registered_port ~= 0 then
        tcp_port:remove(registered_port, tavrin)
    end
    registered_port = tavrin.prefs.port
    if registered_port ~= 0 then
        tcp_port:add(registered_port, tavrin)
    end
end

function tavrin.prefs_changed()
    if tavrin.prefs.port ~= registered_port then
        register_port()
    end
end

function tavrin.init()
    server_sides = {}
end

register_port()
DissectorTable.get("tcp.port"):add_for_decode_as(tavrin)
