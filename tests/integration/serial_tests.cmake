# Included by ctest after the discovered tests: the latency bound of these
# tests judges the server, not the other test servers sharing the machine.
set_tests_properties(
  "Logging/ConnectRoad.LogonsAndPingsBesideWritersAnswerAtOnce/Info  # GetParam() = false"
  "Logging/ConnectRoad.LogonsAndPingsBesideWritersAnswerAtOnce/Debug  # GetParam() = true"
  PROPERTIES RUN_SERIAL TRUE)
