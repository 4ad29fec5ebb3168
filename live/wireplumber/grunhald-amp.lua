-- Grunhald: links each amp's input to the one device and channel its config names, and to
-- nothing else, for WirePlumber 0.4 (Debian 12, Ubuntu 24.04).
--
-- WirePlumber 0.4 does not know node.dont-fallback and node.linger: it links a capture stream
-- whose device is missing to the default input, which may be a microphone in front of the
-- speakers, or the speakers' own monitor when there is no input at all (the amp then feeds
-- its own output back: a howl). So on 0.4 the amp's input is not linked by the default policy
-- (grunhald@.service starts it with node.autoconnect false) and this script links it:
-- - only to the node named by the stream's target.object, and only if that node is a
--   capture device (media.class Audio/Source...), never a sink's monitor, never an amp;
-- - each of the amp's input ports to the device's output port of the same channel (the
--   amp's audio.position), so only the chosen input reaches the amp;
-- - again whenever the device comes back; while it is missing the amp waits, unlinked.
--
-- Install: copy this file to ~/.config/wireplumber/scripts/ and 90-grunhald-amp.lua to
-- ~/.config/wireplumber/policy.lua.d/, then: systemctl --user restart wireplumber
-- WirePlumber 0.5 reads neither folder and needs neither.

local AMP_INPUT = "^grunhald%-amp.*%.input$"

local function is_amp (props)
  return (props ["node.name"] or ""):find ("^grunhald%-amp") ~= nil
end

local function is_capture_device (props)
  local class = props ["media.class"] or ""
  return (class:find ("^Audio/Source") ~= nil or class == "Audio/Duplex")
      and not is_amp (props)
end

nodes_om = ObjectManager {
  Interest { type = "node" },
}
ports_om = ObjectManager {
  Interest { type = "port" },
}

-- Our links by "output port id:input port id".
local links = {}

local function ports_of (node_id, direction)
  local list = {}
  for port in ports_om:iterate {
    Constraint { "node.id", "=", tostring (node_id) },
    Constraint { "port.direction", "=", direction },
  } do
    table.insert (list, port)
  end
  return list
end

local function link_amp (amp)
  local props = amp.properties
  local target = props ["target.object"]
  if target == nil then
    return
  end
  local device = nil
  for node in nodes_om:iterate () do
    local p = node.properties
    if (p ["node.name"] == target or p ["object.serial"] == target)
        and is_capture_device (p) then
      device = node
      break
    end
  end
  if device == nil then
    return
  end
  local outs = ports_of (device ["bound-id"], "out")
  for _, amp_port in ipairs (ports_of (amp ["bound-id"], "in")) do
    local channel = amp_port.properties ["audio.channel"]
    for _, dev_port in ipairs (outs) do
      if channel ~= nil and dev_port.properties ["audio.channel"] == channel then
        local key = dev_port ["bound-id"] .. ":" .. amp_port ["bound-id"]
        if links [key] == nil then
          local link = Link ("link-factory", {
            ["link.output.node"] = tostring (device ["bound-id"]),
            ["link.output.port"] = tostring (dev_port ["bound-id"]),
            ["link.input.node"] = tostring (amp ["bound-id"]),
            ["link.input.port"] = tostring (amp_port ["bound-id"]),
          })
          links [key] = link
          link:activate (Feature.Proxy.BOUND, function (l, e)
            if e then
              Log.warning (l, "grunhald: cannot link " .. key .. ": " .. tostring (e))
              links [key] = nil
            end
          end)
        end
      end
    end
  end
end

local function rescan ()
  for node in nodes_om:iterate () do
    local p = node.properties
    if (p ["node.name"] or ""):find (AMP_INPUT)
        and p ["media.class"] == "Stream/Input/Audio" then
      link_amp (node)
    end
  end
end

-- A port that went away takes its links with it; forget ours, so that they are made again
-- when the device comes back.
ports_om:connect ("object-removed", function (om, port)
  local id = tostring (port ["bound-id"])
  for key, _ in pairs (links) do
    local out_id, in_id = key:match ("^(%d+):(%d+)$")
    if out_id == id or in_id == id then
      links [key] = nil
    end
  end
end)
ports_om:connect ("object-added", rescan)
nodes_om:connect ("object-added", rescan)

nodes_om:activate ()
ports_om:activate ()
