-- Ardour's Lua session tool (ardour7-lua) on its dummy audio backend, driven by ardour_test.py:
--   ardour7-lua ardour_session.lua COMMAND JOB
-- JOB is a Lua file written by the test that returns a table (session folder, plugin URI,
-- cases, ...). Each command is one Ardour process; results are printed as tab-separated lines
-- that start with "@", the last one "@ done" once the session is closed.
--   create   new 48 kHz session, a mono track "amp" holding a placeholder region (the test then
--            writes its input into the region's file), the plugin inserted by URI; reports
--            what Ardour shows of the plugin; saves
--   bounce   loads each case (a preset, or control values), bounces the track through the
--            plugin; saves
--   reload   reports the values and the last preset as loaded from the saved session, bounces
--   play     records the track's output on a second track while the transport rolls: the
--            plugin bypassed, then a level automation step, then a level set while rolling

local command, job_file = arg[1], arg[2]
local job = dofile(job_file)

local function emit(...)
    local out = { "@" }
    for _, v in ipairs({ ... }) do
        if type(v) == "number" then
            -- Enough digits to carry a single-precision value exactly.
            v = string.format("%.9g", v)
        end
        out[#out + 1] = tostring(v)
    end
    print(table.concat(out, "\t"))
end

-- Polls until cond() holds; fails after job.deadline seconds (the machine may be busy).
local function wait_until(cond, what)
    local give_up = ARDOUR.LuaAPI.monotonic_time() + job.deadline * 1e6
    while not cond() do
        if ARDOUR.LuaAPI.monotonic_time() > give_up then
            error("timed out waiting for " .. what)
        end
        ARDOUR.LuaAPI.usleep(2000)
    end
end

local function start_engine()
    -- The dummy backend is hidden from users unless asked for.
    ARDOUR.config():set_hide_dummy_backend(false)
    local backend = AudioEngine:set_backend("None (Dummy)", "", "")
    assert(backend and not backend:isnil(), "no dummy backend")
    backend:set_device_name("Silence")
    backend:set_driver(job.driver)
    backend:set_sample_rate(job.rate)
    backend:set_buffer_size(job.period)
    assert(AudioEngine:start(false) == 0, "the engine did not start")
end

local function open_session()
    start_engine()
    assert(load_session(job.dir, job.name), "cannot load the session")
end

local function close()
    -- Drop the script's references to session objects before the session goes.
    collectgarbage()
    close_session()
    emit("done")
end

local function amp_track()
    local route = Session:route_by_name("amp")
    assert(not route:isnil(), "no track 'amp'")
    return route:to_track()
end

-- The plugin on the track: its processor, insert and plugin, and for each control input port
-- its position among the controls (the index Ardour's Lua API takes).
local function amp_plugin(track)
    local proc = track:nth_plugin(0)
    assert(not proc:isnil(), "no plugin on 'amp'")
    local insert = proc:to_insert()
    local plugin = insert:plugin(0)
    local nth_of_port = {}
    local n = 0
    while true do
        local port, refs = plugin:nth_parameter(n, false)
        if not refs[2] then
            break
        end
        if plugin:parameter_is_input(port) then
            nth_of_port[port] = n
        end
        n = n + 1
    end
    return proc, insert, plugin, nth_of_port
end

local function set_control(insert, nth_of_port, port, value)
    local nth = assert(nth_of_port[port], "no control input at port " .. port)
    assert(ARDOUR.LuaAPI.set_plugin_insert_param(insert, nth, value),
        "Ardour refused " .. value .. " for port " .. port)
end

local function report_values(tag, insert, nth_of_port)
    for port, nth in pairs(nth_of_port) do
        local value = ARDOUR.LuaAPI.get_plugin_insert_param(insert, nth, false)
        emit(tag, port, value)
    end
end

local function report_last_preset(plugin)
    local last = plugin:last_preset()
    emit("last_preset", last.label, last.uri, tostring(last.valid))
end

local function source_path(region)
    return region:source(0):to_filesource():path()
end

-- Switches the plugin off and on, which Ardour passes on as LV2 deactivate and activate: the
-- plugin starts from rest, as in a fresh lv2apply. (After material, its state does not come back
-- to exact zero in silence by itself.) Ardour calls the plugin's deactivate and activate in this
-- thread; the wait lets the process thread see it off first, so that run and activate never
-- overlap.
local function restart(proc)
    proc:deactivate()
    ARDOUR.LuaAPI.wait_for_process_callback(2, job.deadline * 1000)
    proc:activate()
end

local function bounce(track, proc, name)
    -- The plugin is the endpoint and is included: the file holds what the plugin wrote.
    local region = track:bounce_range(0, job.frames, ARDOUR.InterThreadInfo(), proc, true, name)
    assert(not region:isnil(), "bounce " .. name .. " failed")
    return source_path(region)
end

local commands = {}

function commands.create()
    start_engine()
    assert(create_session(job.dir, job.name, job.rate), "cannot create the session")
    local cfg = Session:cfg()
    cfg:set_native_file_header_format(ARDOUR.HeaderFormat.WAVE)
    cfg:set_native_file_data_format(ARDOUR.SampleFormat.Float)
    -- No fades of Ardour's own anywhere: the files must hold the plugin's samples untouched.
    cfg:set_use_region_fades(false)
    cfg:set_use_transport_fades(false)
    cfg:set_use_monitor_fades(false)

    local amp = Session:new_audio_track(1, 1, nil, 1, "amp", ARDOUR.PresentationInfo.max_order,
        ARDOUR.TrackMode.Normal, true):front()
    -- Headless Lua cannot import a file: bounce the empty track to a silent file of the right
    -- length, place it on the track, and let the test overwrite the file.
    local placeholder = amp:bounce_range(0, job.frames, ARDOUR.InterThreadInfo(),
        ARDOUR.LuaAPI.nil_proc(), false, "input")
    assert(not placeholder:isnil(), "no placeholder region")
    amp:playlist():add_region(placeholder, Temporal.timepos_t(0), 1, false)
    for region in amp:playlist():region_list():iter() do
        local audio = region:to_audioregion()
        audio:set_fade_in_active(false)
        audio:set_fade_out_active(false)
        emit("region", region:position():samples(), region:length():samples(),
            audio:scale_amplitude(), tostring(audio:envelope_active()), source_path(region))
    end

    local proc = ARDOUR.LuaAPI.new_plugin(Session, job.uri, ARDOUR.PluginType.LV2, "")
    assert(not proc:isnil(), "Ardour cannot find " .. job.uri)
    assert(amp:add_processor_by_index(proc, 0, nil, true) == 0, "cannot add the plugin")
    local _, insert, plugin, nth_of_port = amp_plugin(amp)

    local info = plugin:get_info()
    emit("plugin", plugin:name(), plugin:maker(), info.category, plugin:unique_id())
    for port in pairs(nth_of_port) do
        local _, refs = plugin:get_parameter_descriptor(port, ARDOUR.ParameterDescriptor())
        local d = refs[2]
        emit("control", port, d.label, d.lower, d.upper, d.normal, tostring(d.logarithmic),
            tostring(d.toggled), tostring(d.integer_step), tostring(d.enumeration), d.print_fmt)
    end
    -- The list is held in a local while it is iterated.
    local presets = info:get_presets(false)
    for preset in presets:iter() do
        emit("preset", preset.label, preset.uri, tostring(preset.user))
    end
    emit("latency", insert:signal_latency(), amp:signal_latency())
    emit("unity", amp:gain_control():get_value(), amp:trim_control():get_value())
    local i = 0
    while not amp:nth_processor(i):isnil() do
        emit("processor", i, amp:nth_processor(i):display_name())
        i = i + 1
    end
    assert(Session:save_state("", false, false, false, false, false) == 0, "save failed")
    close()
end

function commands.bounce()
    open_session()
    local amp = amp_track()
    local proc, insert, plugin, nth_of_port = amp_plugin(amp)
    for i, case in ipairs(job.cases) do
        restart(proc)
        if case.preset then
            local preset = plugin:preset_by_uri(case.preset)
            assert(preset and preset.valid, "no preset " .. case.preset)
            assert(plugin:load_preset(preset), "cannot load " .. case.preset)
        else
            for port, value in pairs(case.values) do
                set_control(insert, nth_of_port, port, value)
            end
        end
        -- Let a few cycles pass, as a user would; the silence at the head of the track lets the
        -- plugin's controls glide to their new values before the material starts.
        ARDOUR.LuaAPI.wait_for_process_callback(job.settle_cycles, job.deadline * 1000)
        report_values("value " .. i, insert, nth_of_port)
        emit("bounce", i, bounce(amp, proc, "bounce-" .. i))
    end
    report_last_preset(plugin)
    assert(Session:save_state("", false, false, false, false, false) == 0, "save failed")
    close()
end

function commands.reload()
    open_session()
    local amp = amp_track()
    local proc, insert, plugin, nth_of_port = amp_plugin(amp)
    report_values("value", insert, nth_of_port)
    report_last_preset(plugin)
    emit("bounce", 0, bounce(amp, proc, "rebounce"))
    close()
end

function commands.play()
    open_session()
    local amp = amp_track()
    local proc, insert, plugin, nth_of_port = amp_plugin(amp)
    local rec = Session:new_audio_track(1, 1, nil, 1, "rec", ARDOUR.PresentationInfo.max_order,
        ARDOUR.TrackMode.Normal, true):front()
    -- amp's output straight into rec's input, nothing else on either.
    amp:output():disconnect_all(nil)
    rec:input():disconnect_all(nil)
    assert(amp:output():connect(amp:output():nth(0), rec:input():nth(0):name(), nil) == 0,
        "cannot connect amp to rec")

    local seen = {}
    for region in rec:playlist():region_list():iter() do
        seen[source_path(region)] = true
    end

    -- Records rec's input from the start of the session to job.roll_to, calling during() while
    -- the transport rolls; reports the new take.
    local function record(name, during)
        rec:rec_enable_control():set_value(1, PBD.GroupControlDisposition.NoGroup)
        Session:request_locate(0, false, ARDOUR.LocateTransportDisposition.MustStop,
            ARDOUR.TransportRequestSource.TRS_UI)
        wait_until(function()
            return Session:transport_stopped() and Session:transport_sample() == 0
        end, "the locate to 0")
        Session:maybe_enable_record(false)
        Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
        wait_until(function() return Session:actively_recording() end, "recording to start")
        wait_until(function()
            if during then
                during()
            end
            return Session:transport_sample() >= job.roll_to
        end, "the roll to " .. job.roll_to)
        Session:request_stop(false, false, ARDOUR.TransportRequestSource.TRS_UI)
        local take
        wait_until(function()
            for region in rec:playlist():region_list():iter() do
                local path = source_path(region)
                if not seen[path] then
                    seen[path] = true
                    take = region
                end
            end
            return take ~= nil and Session:transport_stopped()
        end, "the take " .. name)
        rec:rec_enable_control():set_value(0, PBD.GroupControlDisposition.NoGroup)
        emit("take", name, take:position():samples(), take:length():samples(), source_path(take))
    end

    -- 1. The plugin bypassed: what Ardour itself does between the two tracks.
    proc:deactivate()
    record("through")

    -- 2. The plugin's level automated with a step at a known sample.
    restart(proc)
    for port, value in pairs(job.values) do
        set_control(insert, nth_of_port, port, value)
    end
    local level = insert:to_automatable():automation_control(
        Evoral.Parameter(ARDOUR.AutomationType.PluginAutomation, 0, job.level_port), false)
    local list = level:alist()
    -- A step, not a ramp: the lane in Ardour's "discrete" mode.
    assert(list:set_interpolation(Evoral.InterpolationStyle.Discrete), "no discrete automation")
    list:add(Temporal.timepos_t(0), job.step_from, false, false)
    list:add(Temporal.timepos_t(job.step_at), job.step_to, false, false)
    for event in list:events():iter() do
        emit("event", event.when:samples(), event.value)
    end
    level:set_automation_state(ARDOUR.AutoState.Play)
    record("automation")

    -- 3. Back to manual, and the level set while the transport rolls, as a knob turned.
    level:set_automation_state(ARDOUR.AutoState.Off)
    restart(proc)
    set_control(insert, nth_of_port, job.level_port, job.step_from)
    ARDOUR.LuaAPI.wait_for_process_callback(job.settle_cycles, job.deadline * 1000)
    insert:clear_stats()
    Session:reset_xrun_count()
    local turned = false
    local load_sum, load_max, load_n = 0, 0, 0
    record("knob", function()
        local load = AudioEngine:get_dsp_load()
        load_sum, load_max, load_n = load_sum + load, math.max(load_max, load), load_n + 1
        if not turned and Session:transport_sample() >= job.turn_at then
            local before = Session:transport_sample()
            set_control(insert, nth_of_port, job.level_port, job.turn_to)
            emit("turned", before, Session:transport_sample())
            turned = true
        end
    end)
    local _, stats = insert:get_stats(0, 0, 0, 0)
    emit("plugin_dsp_us", stats[1], stats[2], stats[3], stats[4])
    emit("engine_dsp_load", load_sum / math.max(load_n, 1), load_max)
    emit("xruns", Session:get_xrun_count())
    close()
end

local run = commands[command]
assert(run, "unknown command " .. tostring(command))
run()
