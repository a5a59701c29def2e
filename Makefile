# make run: install what is missing, build, and start KADU10 in the foreground
# on the local database home $(RUN_HOME) (made, with a DB_CONFIG, on first
# use) and the default port; its log lines go to the terminal.
# make test: install what is missing, build with warnings as errors, run every
# test, then the unit tests once more under AddressSanitizer and UBSan.
BUILD      ?= build
SAN_BUILD  ?= build-san
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
RUN_HOME   ?= kadu-home
RUN_ARGS   ?=

.PHONY: all deps build run test test-sanitize clean

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKADU_WERROR=ON $(CMAKE_ARGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(RUN_HOME)
	@[ -e $(RUN_HOME)/DB_CONFIG ] || printf '%s\n' \
	  '# Berkeley DB settings of this database home. The cache holds the' \
	  '# volumes and their indexes (about 700 bytes a volume) of a home of' \
	  '# up to about 300,000 volumes; give a larger home more (1 GB for a' \
	  '# million). Its 16 regions bound what one page costs when it does not' \
	  '# fit. A mutex for each page at the smallest page size in use, plus' \
	  '# handles and lockers.' \
	  'set_cachesize 0 268435456 16' \
	  'set_mp_pagesize 2048' \
	  'mutex_set_increment 10000' \
	  '# 100: stand-alone, no replication.' \
	  'rep_set_priority 100' \
	  '# Locks: a file delete takes all its sections in one transaction.' \
	  'set_lk_max_lockers 2000' \
	  'set_lk_max_locks 50000' \
	  'set_lk_max_objects 50000' > $(RUN_HOME)/DB_CONFIG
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
