# make run: install what the server and the batch programs need if missing
# (scripts/install-deps.sh run), build them (not the tests and benches), and
# start KADU10 in the foreground on the local database home $(RUN_HOME)
# (made, with a DB_CONFIG, on first use, from scripts/run.DB_CONFIG) and the
# default port; its log lines go to the terminal.
# make test: install what the tests need as well if missing
# (scripts/install-deps.sh test), build with warnings as errors, run every
# test, then the unit tests once more under AddressSanitizer and UBSan. Each
# test program logs to a syslog socket of its own and keeps its files in a
# temporary folder of its own (tests/harness): no line reaches the host's
# syslog, no daemon is started, and nothing is left in the temporary folder.
BUILD      ?= build
SAN_BUILD  ?= build-san
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
RUN_HOME   ?= kadu-home
RUN_ARGS   ?=
PROGRAMS   := KADU10 KADU10LogStatsPrintDB KADU10LogStatsExtractDB KADU10PasswordResetDB KADU10ProcessMailDB
# The tests run with the lock order checked; make run and the benches without.
LOCK_ORDER ?= OFF
test: LOCK_ORDER = ON
# What the install script installs: make run only what the programs need.
DEPS       ?= test
run: DEPS = run

.PHONY: all deps configure build programs run test test-sanitize clean

all: build

deps:
	@bash scripts/install-deps.sh $(DEPS)

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKADU_WERROR=ON -DKADU_LOCK_ORDER=$(LOCK_ORDER) $(CMAKE_ARGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

programs: configure
	@cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

run: programs
	@mkdir -p $(RUN_HOME)
	@[ -e $(RUN_HOME)/DB_CONFIG ] || cp scripts/run.DB_CONFIG $(RUN_HOME)/DB_CONFIG
	KADUSYSLOGSTDERR=1 $(BUILD)/src/server/KADU10 -h $(RUN_HOME) $(RUN_ARGS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-sanitize

test-sanitize: deps
	@cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKADU_WERROR=ON -DKADU_SANITIZE=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) -L unit --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
