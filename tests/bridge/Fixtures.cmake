# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the Dormivo authors
# The bridge's end-to-end tests run the real programs from bin/ under python-dbusmock, on
# buses of their own; and the shipped user unit is checked with systemd-analyze.
foreach(target dormivo-bridge dormivo dormivo-reg)
  if(TARGET ${target})
    add_dependencies(test_bridge ${target})
  endif()
endforeach()
add_test(NAME BridgeEndToEnd
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/bridge/bridge_e2e.py)
# A cross build's programs run under its emulator.
string(JOIN " " dormivo_bridge_emulator ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(BridgeEndToEnd PROPERTIES
  ENVIRONMENT "DORMIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;DORMIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};DORMIVO_EMULATOR=${dormivo_bridge_emulator}"
  TIMEOUT 600)
# The real players (mpv, VLC, playerctld) and a real PulseAudio on buses of each test's own.
add_test(NAME BridgeRealPlayers
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/bridge/players_e2e.py)
set_tests_properties(BridgeRealPlayers PROPERTIES
  ENVIRONMENT "DORMIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;DORMIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};DORMIVO_EMULATOR=${dormivo_bridge_emulator}"
  TIMEOUT 600)
# Hostile peers and inputs: clients of the test's own that flood, hang or send controls.
add_test(NAME BridgeHostilePeers
  COMMAND /usr/bin/python3 -W ignore ${CMAKE_CURRENT_SOURCE_DIR}/bridge/hostile_e2e.py)
set_tests_properties(BridgeHostilePeers PROPERTIES
  ENVIRONMENT "DORMIVO_BIN_DIR=${CMAKE_BINARY_DIR}/bin;DORMIVO_SOURCE_DIR=${PROJECT_SOURCE_DIR};DORMIVO_EMULATOR=${dormivo_bridge_emulator}"
  TIMEOUT 600)
