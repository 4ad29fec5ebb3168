-- WirePlumber 0.4: load the Grunhald amp's link rule (scripts/grunhald-amp.lua).
load_script ("grunhald-amp.lua")
