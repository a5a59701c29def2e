# Included by ctest after the discovered tests: process tests that the
# sanitizer build's unit run takes as well, for what they check holds in
# every build make test runs.
set_tests_properties("HostSyslog.GetsNoLineFromAnyProcessATestStarts" PROPERTIES LABELS "integration;unit")
