-- Wireshark dissector of the frames that mutual speaks with terminal devices:
-- Kiv frames and custom frames over UDP, and both as `mutual listen --pcap`,
-- `mutual sim --pcap` and `mutual bridge --pcap` capture them from serial
-- lines. Fields carry the names the daily log gives them (terAddr, length,
-- cmdType, pos, state, ...), and the Info column is the log line's text after
-- the peer. Requests are linked to the acknowledgement or response that
-- answers them, and a request sent again unchanged is marked as a resend.
--
-- Enable: see README.md beside this file (wireshark -X lua_script:mutual.lua,
-- or a copy in ~/.local/lib/wireshark/plugins/).

local kiv = Proto("kiv", "Kiv frame (mutual)")
local cus = Proto("mutual_custom", "Custom frame (mutual)")
local ser = Proto("mutual_serial", "mutual serial capture header")

-- Kiv fields, named as the log names them.
local kf = {
    terAddr = ProtoField.string("kiv.terAddr", "terAddr", base.ASCII, "Terminal address: byte 1, then byte 2"),
    length = ProtoField.uint16("kiv.length", "length", base.DEC, nil, nil, "Bytes of the frame"),
    cmdType = ProtoField.uint8("kiv.cmdType", "cmdType", base.HEX, nil, nil, "Command type (byte 6)"),
    cmdData = ProtoField.uint8("kiv.cmdData", "cmdData", base.HEX),
    pos = ProtoField.uint8("kiv.pos", "pos", base.DEC),
    state = ProtoField.uint8("kiv.state", "state", base.DEC),
    stateHex = ProtoField.uint8("kiv.state_hex", "state", base.HEX, nil, nil, "state of command type 0x20"),
    time = ProtoField.uint16("kiv.time", "time", base.DEC),
    subType = ProtoField.uint8("kiv.subType", "subType", base.DEC),
    opt = ProtoField.uint16("kiv.opt", "opt", base.DEC, nil, nil, "Little-endian"),
    alarm = ProtoField.uint8("kiv.alarm", "alarm", base.HEX),
    arm = ProtoField.uint8("kiv.arm", "arm", base.HEX),
    version = ProtoField.string("kiv.version", "version", base.ASCII, "Bytes 13, 14 and 15 in decimal, run together"),
    remoteAddr = ProtoField.int32("kiv.remoteAddr", "remoteAddr", base.DEC),
    dataLen = ProtoField.int32("kiv.dataLen", "dataLen", base.DEC),
    code = ProtoField.uint8("kiv.code", "code", base.DEC),
    master = ProtoField.uint16("kiv.master", "master", base.DEC),
    sub = ProtoField.uint16("kiv.sub", "sub", base.DEC),
    readType = ProtoField.uint8("kiv.readType", "readType", base.DEC),
    fileId = ProtoField.uint8("kiv.fileId", "fileId", base.DEC),
    fileType = ProtoField.uint8("kiv.fileType", "fileType", base.DEC),
    addr = ProtoField.int32("kiv.addr", "addr", base.DEC),
    checksum = ProtoField.uint8("kiv.checksum", "checksum", base.HEX, nil, nil, "Sum of bytes 0 to N-2, modulo 256"),
    checksumOk = ProtoField.bool("kiv.checksum_ok", "checksum valid", base.NONE),
    frame = ProtoField.bytes("kiv.frame", "frame", base.NONE, "The frame's bytes"),
    incoming = ProtoField.bool("kiv.incoming", "received", base.NONE, nil, nil,
                               "Received by the capturing side (false: sent by it)"),
    responseIn = ProtoField.framenum("kiv.response_in", "response in", base.NONE, frametype.RESPONSE),
    responseTo = ProtoField.framenum("kiv.response_to", "response to", base.NONE, frametype.REQUEST),
    responseTime = ProtoField.double("kiv.response_time", "response time", "Seconds since the request's first send"),
    resendOf = ProtoField.framenum("kiv.resend_of", "resend of", base.NONE, frametype.DUP_ACK),
    attempt = ProtoField.uint16("kiv.attempt", "send", base.DEC, nil, nil, "Send number of a resent request"),
}
kiv.fields = kf

local cf = {
    protocolType = ProtoField.uint8("mutual_custom.protocolType", "protocolType", base.DEC),
    length = ProtoField.uint16("mutual_custom.length", "length", base.DEC),
    cmdType = ProtoField.uint8("mutual_custom.cmdType", "cmdType", base.HEX),
    frame = ProtoField.bytes("mutual_custom.frame", "frame", base.NONE, "The frame's bytes"),
    incoming = ProtoField.bool("mutual_custom.incoming", "received", base.NONE),
    responseIn = ProtoField.framenum("mutual_custom.response_in", "response in", base.NONE, frametype.RESPONSE),
    responseTo = ProtoField.framenum("mutual_custom.response_to", "response to", base.NONE, frametype.REQUEST),
    responseTime = ProtoField.double("mutual_custom.response_time", "response time"),
    resendOf = ProtoField.framenum("mutual_custom.resend_of", "resend of", base.NONE, frametype.DUP_ACK),
    attempt = ProtoField.uint16("mutual_custom.attempt", "send", base.DEC),
}
cus.fields = cf

local sf = {
    direction = ProtoField.uint8("mutual_serial.direction", "direction", base.DEC, {[0] = "received", [1] = "sent"}),
    protocol = ProtoField.uint8("mutual_serial.protocol", "frame protocol", base.DEC, {[0] = "Kiv", [1] = "custom"}),
    protocolType = ProtoField.uint8("mutual_serial.protocol_type", "protocol type", base.DEC),
    com = ProtoField.uint16("mutual_serial.com", "COM number", base.DEC),
}
ser.fields = sf

local badChecksum = ProtoExpert.new("kiv.checksum_bad", "Checksum wrong (the library takes the frame all the same)",
                                    expert.group.CHECKSUM, expert.severity.WARN)
local resent = ProtoExpert.new("kiv.resent", "Request sent again", expert.group.SEQUENCE, expert.severity.NOTE)
kiv.experts = {badChecksum, resent}

kiv.prefs.udp_ports = Pref.range("Kiv UDP ports", "", "UDP ports whose datagrams are Kiv frames", 65535)
kiv.prefs.custom_ports = Pref.range("Custom UDP ports", "", "UDP ports whose datagrams are custom frames", 65535)
kiv.prefs.host_ports = Pref.range("Host ports", "",
    "UDP ports of the host (the library's engine): datagrams to them were received, from them sent. Captures " ..
    "that mutual writes say so themselves", 65535)

-- A request and what became of it, per conversation and command type;
-- links[frame number] what each frame was found to be on the first pass.
local pending = {}
local links = {}

function kiv.init()
    pending = {}
    links = {}
end

local function u8(tvb, offset)
    if offset < tvb:len() then
        return tvb(offset, 1):uint()
    end
    return 0
end

-- A field of several bytes that the frame does not hold whole reads as 0,
-- as in the log.
local function fits(tvb, o, size) return o + size <= tvb:len() end
local function be16(tvb, o)
    if not fits(tvb, o, 2) then return 0 end
    return u8(tvb, o) * 256 + u8(tvb, o + 1)
end
local function le16(tvb, o)
    if not fits(tvb, o, 2) then return 0 end
    return u8(tvb, o) + u8(tvb, o + 1) * 256
end

local function int32(v)
    if v >= 2147483648 then
        return v - 4294967296
    end
    return v
end

local function be32(tvb, o)
    if not fits(tvb, o, 4) then return 0 end
    return int32(((u8(tvb, o) * 256 + u8(tvb, o + 1)) * 256 + u8(tvb, o + 2)) * 256 + u8(tvb, o + 3))
end

-- The bytes a field reads, or an empty range where the frame ends first.
local function range(tvb, offset, size)
    if offset + size <= tvb:len() then
        return tvb(offset, size)
    end
    return tvb(0, 0)
end

local function isRequest(kind, t)
    if kind == "kiv" then
        return t < 0x80 and t ~= 28 and t ~= 29
    end
    return t < 0x80
end

local function hexOf(tvb)
    return tostring(tvb:bytes())
end

-- First pass only: links a response to the request it answers and marks a
-- request sent again unchanged while no answer came.
local function track(kind, tvb, pinfo, t, from, to)
    if pinfo.visited then
        return links[pinfo.number]
    end
    local result = {}
    if isRequest(kind, t) then
        local key = kind .. "|" .. from .. ">" .. to .. "|" .. t
        local waiting = pending[key]
        local bytes = hexOf(tvb)
        if waiting ~= nil and waiting.bytes == bytes then
            waiting.sends = waiting.sends + 1
            result.resendOf = waiting.first
            result.attempt = waiting.sends
        else
            pending[key] = {first = pinfo.number, sends = 1, bytes = bytes, time = pinfo.abs_ts}
        end
    elseif t > 0x80 then
        local key = kind .. "|" .. to .. ">" .. from .. "|" .. (t - 0x80)
        local waiting = pending[key]
        if waiting ~= nil then
            pending[key] = nil
            result.responseTo = waiting.first
            result.responseTime = pinfo.abs_ts - waiting.time
            links[waiting.first] = links[waiting.first] or {}
            links[waiting.first].responseIn = pinfo.number
        end
    end
    links[pinfo.number] = result
    return result
end

local function addLinks(tree, fields, found, tvb, kindLabel)
    if found == nil then
        return ""
    end
    local note = ""
    if found.responseIn then
        tree:add(fields.responseIn, found.responseIn):set_generated()
    end
    if found.responseTo then
        tree:add(fields.responseTo, found.responseTo):set_generated()
        tree:add(fields.responseTime, found.responseTime):set_generated()
        note = " [answers frame " .. found.responseTo .. "]"
    end
    if found.resendOf then
        tree:add(fields.resendOf, found.resendOf):set_generated()
        tree:add(fields.attempt, found.attempt):set_generated()
        if kindLabel == "kiv" then
            tree:add_proto_expert_info(resent, "Resend: send " .. found.attempt .. " of the request in frame " ..
                                       found.resendOf)
        end
        note = " [resend, send " .. found.attempt .. " of frame " .. found.resendOf .. "]"
    end
    return note
end

local function dissectKiv(tvb, pinfo, tree, incoming, from, to)
    local len = tvb:len()
    local n = u8(tvb, 0)
    local t = u8(tvb, 6)
    pinfo.cols.protocol = "Kiv"
    local sub = tree:add(kiv, tvb(), "Kiv frame")
    sub:add(kf.frame, tvb())
    sub:add(kf.incoming, incoming):set_generated()
    local text = string.format("terAddr %03d.%03d., length %03d, cmdType %02X", u8(tvb, 1), u8(tvb, 2), len, t)
    sub:add(kf.terAddr, range(tvb, 1, 2), string.format("%03d.%03d.", u8(tvb, 1), u8(tvb, 2)))
    sub:add(kf.length, tvb(0, 1), len)
    sub:add(kf.cmdType, range(tvb, 6, 1), t)
    local function field(f, offset, size, value, shown)
        sub:add(f, range(tvb, offset, size), value)
        text = text .. ", " .. shown
    end
    if t == 5 then
        field(kf.cmdData, 10, 1, u8(tvb, 10), string.format("cmdData %02X", u8(tvb, 10)))
    elseif t == 6 then
        field(kf.pos, 7, 1, u8(tvb, 7), "pos " .. u8(tvb, 7))
        field(kf.state, 8, 1, u8(tvb, 8), "state " .. u8(tvb, 8))
        field(kf.time, 9, 2, be16(tvb, 9), "time " .. be16(tvb, 9))
    elseif t == 7 then
        field(kf.pos, 7, 1, u8(tvb, 7), "pos " .. u8(tvb, 7))
        field(kf.state, 8, 1, u8(tvb, 8), "state " .. u8(tvb, 8))
    elseif t == 15 then
        field(kf.subType, 7, 1, u8(tvb, 7), "subType " .. u8(tvb, 7))
        field(kf.opt, 8, 2, le16(tvb, 8), "opt " .. le16(tvb, 8))
    elseif t == 32 then
        field(kf.alarm, 7, 1, u8(tvb, 7), string.format("alarm %02X", u8(tvb, 7)))
        field(kf.stateHex, 8, 1, u8(tvb, 8), string.format("state %02X", u8(tvb, 8)))
        field(kf.arm, 9, 1, u8(tvb, 9), string.format("arm %02X", u8(tvb, 9)))
    elseif t == 37 then
        field(kf.subType, 7, 1, u8(tvb, 7), "subType " .. u8(tvb, 7))
        local version = u8(tvb, 13) .. u8(tvb, 14) .. u8(tvb, 15)
        field(kf.version, 13, 3, version, "version " .. version)
    elseif t == 42 then
        field(kf.remoteAddr, 10, 4, be32(tvb, 10), "remoteAddr " .. be32(tvb, 10))
        field(kf.dataLen, 0, 1, n - 15, "dataLen " .. (n - 15))
    elseif t == 60 then
        field(kf.code, 10, 1, u8(tvb, 10), "code " .. u8(tvb, 10))
        field(kf.master, 11, 2, be16(tvb, 11), "master " .. be16(tvb, 11))
        field(kf.sub, 13, 2, be16(tvb, 13), "sub " .. be16(tvb, 13))
        field(kf.subType, 16, 1, u8(tvb, 16), "subType " .. u8(tvb, 16))
    elseif t == 61 then
        field(kf.readType, 7, 1, u8(tvb, 7), "readType " .. u8(tvb, 7))
        field(kf.fileId, 8, 1, u8(tvb, 8), "fileId " .. u8(tvb, 8))
        field(kf.fileType, 9, 1, u8(tvb, 9), "fileType " .. u8(tvb, 9))
        field(kf.addr, 11, 4, be32(tvb, 11), "addr " .. be32(tvb, 11))
        if incoming then
            field(kf.dataLen, 0, 1, n - 16, "dataLen " .. (n - 16))
        else
            field(kf.dataLen, 15, 4, be32(tvb, 15), "dataLen " .. be32(tvb, 15))
        end
    end
    if n >= 1 and n <= len then
        local sum = 0
        for i = 0, n - 2 do
            sum = (sum + u8(tvb, i)) % 256
        end
        local stored = u8(tvb, n - 1)
        sub:add(kf.checksum, tvb(n - 1, 1), stored)
        local ok = sub:add(kf.checksumOk, sum == stored):set_generated()
        if sum ~= stored then
            ok:add_proto_expert_info(badChecksum, string.format("Checksum %02X, expected %02X", stored, sum))
        end
    end
    local note = addLinks(sub, kf, track("kiv", tvb, pinfo, t, from, to), tvb, "kiv")
    pinfo.cols.info = text .. note
    sub:append_text(": " .. text)
    return len
end

local function dissectCustom(tvb, pinfo, tree, incoming, from, to)
    local len = tvb:len()
    local t = u8(tvb, 4)
    pinfo.cols.protocol = "mutual custom"
    local sub = tree:add(cus, tvb(), "Custom frame")
    sub:add(cf.frame, tvb())
    sub:add(cf.incoming, incoming):set_generated()
    sub:add(cf.protocolType, range(tvb, 3, 1), u8(tvb, 3))
    sub:add(cf.length, range(tvb, 1, 1), len)
    sub:add(cf.cmdType, range(tvb, 4, 1), t)
    local text = string.format("protocolType %02d, length %03d, cmdType %02X", u8(tvb, 3), len, t)
    local note = addLinks(sub, cf, track("custom", tvb, pinfo, t, from, to), tvb, "custom")
    pinfo.cols.info = text .. note
    sub:append_text(": " .. text)
    return len
end

local function isKivFrame(tvb)
    local len = tvb:len()
    if len < 8 then
        return false
    end
    local n = tvb(0, 1):uint()
    return len == n or len == n + 2
end

local function isCustomFrame(tvb)
    local len = tvb:len()
    return len >= 8 and len <= 255 and tvb(0, 1):uint() == 0x55 and tvb(1, 1):uint() == len and
               tvb(len - 1, 1):uint() == 0x55
end

local function hasKivChecksum(tvb)
    local n = tvb(0, 1):uint()
    local sum = 0
    for i = 0, n - 2 do
        sum = (sum + tvb(i, 1):uint()) % 256
    end
    return sum == tvb(n - 1, 1):uint()
end

local sllType = Field.new("sll.pkttype")

-- Received (true) or sent, as the capturing side saw it.
local function directionOf(pinfo)
    local packetType = sllType()
    if packetType ~= nil then
        return packetType.value ~= 4
    end
    if kiv.prefs.host_ports ~= nil then
        local ports = tostring(kiv.prefs.host_ports)
        for part in string.gmatch(ports, "[^,]+") do
            local low, high = string.match(part, "^%s*(%d+)%s*-?%s*(%d*)%s*$")
            low = tonumber(low)
            high = tonumber(high) or low
            if low ~= nil then
                if pinfo.src_port >= low and pinfo.src_port <= high then
                    return false
                end
                if pinfo.dst_port >= low and pinfo.dst_port <= high then
                    return true
                end
            end
        end
    end
    return true
end

local function endpoints(pinfo)
    return tostring(pinfo.src) .. ":" .. pinfo.src_port, tostring(pinfo.dst) .. ":" .. pinfo.dst_port
end

function kiv.dissector(tvb, pinfo, tree)
    if tvb:len() < 7 then
        return 0
    end
    local from, to = endpoints(pinfo)
    return dissectKiv(tvb, pinfo, tree, directionOf(pinfo), from, to)
end

function cus.dissector(tvb, pinfo, tree)
    if tvb:len() < 5 then
        return 0
    end
    local from, to = endpoints(pinfo)
    return dissectCustom(tvb, pinfo, tree, directionOf(pinfo), from, to)
end

-- Heuristics: a custom frame's marks and length byte; a Kiv frame's length
-- byte and, since that alone is weak, a checksum that holds.
local function heuristicCustom(tvb, pinfo, tree)
    if not isCustomFrame(tvb) then
        return false
    end
    cus.dissector(tvb, pinfo, tree)
    return true
end

local function heuristicKiv(tvb, pinfo, tree)
    if not isKivFrame(tvb) or not hasKivChecksum(tvb) then
        return false
    end
    kiv.dissector(tvb, pinfo, tree)
    return true
end

cus:register_heuristic("udp", heuristicCustom)
kiv:register_heuristic("udp", heuristicKiv)

function ser.dissector(tvb, pinfo, tree)
    if tvb:len() < 12 or tvb(0, 4):string() ~= "MUTS" or tvb(4, 1):uint() ~= 1 then
        return 0
    end
    local incoming = tvb(5, 1):uint() == 0
    local protocol = tvb(6, 1):uint()
    local com = tvb(8, 2):uint()
    local head = tree:add(ser, tvb(0, 12), "mutual serial line COM" .. com)
    head:add(sf.direction, tvb(5, 1))
    head:add(sf.protocol, tvb(6, 1))
    head:add(sf.protocolType, tvb(7, 1))
    head:add(sf.com, tvb(8, 2))
    pinfo.cols.src = incoming and ("COM" .. com) or "host"
    pinfo.cols.dst = incoming and "host" or ("COM" .. com)
    local frame = tvb(12):tvb()
    -- Both directions of the line are one conversation: the host's side and
    -- the device's.
    local device, host = "COM" .. com, "host"
    local from, to = device, host
    if not incoming then
        from, to = host, device
    end
    if protocol == 0 then
        dissectKiv(frame, pinfo, tree, incoming, from, to)
    else
        dissectCustom(frame, pinfo, tree, incoming, from, to)
    end
    return tvb:len()
end

DissectorTable.get("ethertype"):add(0x88B5, ser)

local registered = {kiv = "", custom = ""}

local function registerPorts()
    local udp = DissectorTable.get("udp.port")
    if registered.kiv ~= "" then
        udp:remove(registered.kiv, kiv)
    end
    if registered.custom ~= "" then
        udp:remove(registered.custom, cus)
    end
    registered.kiv = tostring(kiv.prefs.udp_ports)
    registered.custom = tostring(kiv.prefs.custom_ports)
    if registered.kiv ~= "" then
        udp:add(registered.kiv, kiv)
    end
    if registered.custom ~= "" then
        udp:add(registered.custom, cus)
    end
end

function kiv.prefs_changed()
    registerPorts()
end

DissectorTable.get("udp.port"):add_for_decode_as(kiv)
DissectorTable.get("udp.port"):add_for_decode_as(cus)
registerPorts()
