-- The time since the previous packet of the same serial line, for twintap's journals: a
-- line's packets interleave with the others', so the frame's own delta is the other line's.
local line = Proto("tapline", "Serial line of a twintap journal")
local f_previous = ProtoField.framenum("tapline.previous", "The line's previous packet")
local f_since = ProtoField.relative_time("tapline.since", "Since the line's previous packet")
line.fields = { f_previous, f_since }

local encap_type = Field.new("frame.encap_type")
local interface_id = Field.new("frame.interface_id")
local frame_time = Field.new("frame.time")
local user0 = 45 -- the journal's link type, LINKTYPE_USER0, as Wireshark numbers it

-- Found on the first pass, in the file's order, and kept for every later one.
local latest = {}   -- interface id: {number, time}
local before = {}   -- packet number: {previous number, time since}, or false for a first

function line.init()
  latest = {}
  before = {}
end

function line.dissector(tvb, pinfo, tree)
  local encap = encap_type()
  if encap == nil or encap.value ~= user0 then return end
  local k = pinfo.number
  local found = before[k]
  if found == nil then
    local id = interface_id()
    if id == nil then return end
    local now = frame_time().value
    local last = latest[id.value]
    found = last and { last[1], now - last[2] } or false
    before[k] = found
    latest[id.value] = { k, now }
  end
  if found then
    local t = tree:add(line)
    t:add(f_previous, found[1])
    t:add(f_since, found[2])
  end
end

register_postdissector(line)
