# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The bridge's end-to-end tests run the real programs from bin/ under python-dbusmock, on
# buses of their own; and the shipped user unit is checked with systemd-analyze.
foreach(target dormivo-bridge dormivo dormivo-reg)
  if(TARGET ${target})
    add_dependencies(test_bridge ${target})
  endif()
endforeach()
# Each end-to-end script, by its test's name: on private buses with python-dbusmock
# (BridgeEndToEnd, BridgeAwakeEndToEnd); with the real players (mpv, VLC, playerctld) and a real
# PulseAudio on buses of each test's own (BridgeRealPlayers, BridgeAwakeRealPlayers); with
# clients of the test's own that flood, hang or send controls (BridgeHostilePeers).
# A cross build's programs run under its emulator.
string(JOIN " " dormivo_bridge_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
foreach(test_and_script IN ITEMS BridgeEndToEnd:bridge_e2e BridgeAwakeEndToEnd:awake_e2e
                                 BridgeRealPlayers:players_e2e BridgeAwakeRealPlayers:awake_real_e2e
                                 BridgeHostilePeers:hostile_e2e)
  string(REPLACE ":" ";" pair "${test_and_script}")
  list(GET pair 0 test_name)
  list(GET pair 1 script)
  add_test(NAME ${test_name}
    COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/bridge/${script}.py)
  set_tests_properties(${test_name} PROPERTIES
    ENVIRONMENT "DORMIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;DORMIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};DORMIVO_EMULATOR=${dormivo_bridge_emulator}"
    TIMEOUT 600)
endforeach()
