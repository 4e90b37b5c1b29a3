-- Steps of the Ardour test, for ardour7-lua (Ardour without its user interface), on the Dummy
-- audio backend:
--   record DIR NAME SECONDS     a new 48 kHz session with one mono track "QM" (stereo out) and
--                               one recorded take of about SECONDS of the backend's silence
--   configure DIR NAME PLUGIN SETTING...
--                               the plugin inserted first on "QM" (PLUGIN: an LV2 plugin's URI,
--                               or "vst3:" and a VST3 plugin's name), then each SETTING in turn:
--                               "tempo" BPM, "preset" LABEL, or a control's port name and value;
--                               the session saved
--   controls DIR NAME           prints "control NAME VALUE" for each control input of the
--                               track's first plugin, as the loaded session has it
-- A failure prints one line on standard error starting "ardour_session.lua failed:" and exits
-- with status 1 where the interpreter has os.exit (Ardour 7; Ardour 8's has none, so the test
-- also looks for that line). A step that got to its end, its session saved and closed, prints
-- "ardour_session.lua done: STEP" as its last line.

local step, dir, name = arg[1], arg[2], arg[3]
local rate = 48000

local function fail(text)
  io.stderr:write("ardour_session.lua failed: " .. tostring(step) .. ": " .. text .. "\n")
  io.stderr:flush()
  if os.exit then os.exit(1) end
  error(text)
end

local function done()
  print("ardour_session.lua done: " .. step)
  io.stdout:flush()
end

local function wait_for(done, milliseconds)
  for _ = 1, milliseconds / 10 do
    if done() then return true end
    ARDOUR.LuaAPI.usleep(10000)
  end
  return done()
end

-- The Dummy backend's silent input, run ten times faster than real time.
local backend = AudioEngine:set_backend("None (Dummy)", "", "")
if backend:isnil() then fail("no Dummy backend") end
backend:set_device_name("Silence")
backend:set_driver("10x Speed")
if AudioEngine:start(false) ~= 0 then fail("the audio engine does not start") end

local function save(session)
  if session:save_state("", false, false, false, false, false) ~= 0 then fail("cannot save") end
end

-- The control inputs in Ardour's numbering, which counts every control parameter, the outputs
-- too: numbers by label, and the inputs' labels in that order with their numbers.
local function control_numbers(plugin)
  local numbers, inputs, n = {}, {}, 0
  for j = 0, plugin:parameter_count() - 1 do
    if plugin:parameter_is_control(j) then
      if plugin:parameter_is_input(j) then
        numbers[plugin:parameter_label(j)] = n
        inputs[#inputs + 1] = {label = plugin:parameter_label(j), number = n}
      end
      n = n + 1
    end
  end
  return numbers, inputs
end

-- The steps on a loaded session.
local steps = {}

function steps.configure(session, track)
  local kind, id = ARDOUR.PluginType.LV2, arg[4]
  if id:sub(1, 5) == "vst3:" then kind, id = ARDOUR.PluginType.VST3, id:sub(6) end
  local processor = ARDOUR.LuaAPI.new_plugin(session, id, kind, "")
  if processor:isnil() then fail("no plugin " .. arg[4]) end
  if track:add_processor_by_index(processor, 0, nil, true) ~= 0 then fail("cannot insert it") end
  local plugin = processor:to_insert():plugin(0)
  local numbers = control_numbers(plugin)
  local i = 5
  while arg[i] ~= nil do
    local key, value = arg[i], arg[i + 1]
    if value == nil then fail(key .. " has no value") end
    if key == "tempo" then
      local bpm = tonumber(value)
      -- Ardour 7 hands out the writable map as fetch_writable, Ardour 8 as write_copy.
      local writable = Temporal.TempoMap.write_copy or Temporal.TempoMap.fetch_writable
      local map = writable()
      map:set_tempo(Temporal.Tempo(bpm, bpm, 4), Temporal.timepos_t(0))
      Temporal.TempoMap.update(map)
    elseif key == "preset" then
      local preset = plugin:preset_by_label(value)
      if preset == nil then fail("no preset " .. value) end
      if not plugin:load_preset(preset) then fail("cannot load the preset " .. value) end
    else
      if numbers[key] == nil then fail("no control " .. key) end
      if not ARDOUR.LuaAPI.set_processor_param(processor, numbers[key], tonumber(value)) then
        fail("cannot set " .. key)
      end
    end
    i = i + 2
  end
  -- A VST3 plugin's processor takes the values in the engine's next cycles, and its state is the
  -- processor's: saved before that, it would hold the values from before the settings.
  local from = AudioEngine:processed_samples()
  if not wait_for(function() return AudioEngine:processed_samples() >= from + 4 * 1024 end, 10000) then
    fail("the engine runs no cycles")
  end
  save(session)
end

function steps.controls(_, track)
  local processor = track:nth_plugin(0)
  if processor:isnil() then fail("no plugin on QM") end
  local _, inputs = control_numbers(processor:to_insert():plugin(0))
  for _, input in ipairs(inputs) do
    print(string.format("control %s=%.9g", input.label,
                        ARDOUR.LuaAPI.get_processor_param(processor, input.number)))
  end
  io.stdout:flush()
end

if step == "record" then
  local seconds = tonumber(arg[4])
  -- Held in a local for the whole step: the interpreter may collect an unreferenced session.
  local session = create_session(dir, name, rate)
  if not session then fail("cannot create a session in " .. dir) end
  local track = session:new_audio_track(1, 2, nil, 1, "QM", ARDOUR.PresentationInfo.max_order,
                                        ARDOUR.TrackMode.Normal, true):front()
  local armed = track:rec_enable_control()
  armed:set_value(1, PBD.GroupControlDisposition.NoGroup)
  session:maybe_enable_record(false)
  session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
  if not wait_for(function() return session:transport_sample() >= seconds * rate end, 30000) then
    fail("the transport does not roll")
  end
  session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
  if not wait_for(function() return not session:transport_rolling() end, 10000) then
    fail("the transport does not stop")
  end
  -- Disarmed before saving: an armed track would play its input instead of the take.
  armed:set_value(0, PBD.GroupControlDisposition.NoGroup)
  session:disable_record(false, false)
  if not wait_for(function() return armed:get_value() == 0 end, 10000) then
    fail("the track stays armed")
  end
  save(session)
  close_session()
  done()
elseif steps[step] ~= nil then
  local session = load_session(dir, name)
  if not session then fail("cannot load " .. dir .. "/" .. name) end
  local track = session:route_by_name("QM")
  if track:isnil() then fail("no track QM") end
  steps[step](session, track)
  close_session()
  done()
else
  fail("no such step")
end
