# Front door: `make run ARGS='--server=ssh,cron'` and `make test` are all a newcomer needs.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
DEBUG_BUILD ?= build-debug
JOBS       ?= $(shell nproc)
# A Debian architecture to build for (make deb ARCH=arm64, make test ARCH=arm64); empty: this one.
ARCH       ?=
FUZZ_SECONDS ?= 60

.PHONY: deps build build-debug run test test-asan test-tsan test-systemd test-release deb bench bench-systemd fuzzers fuzz fmt clean

deps:
	@scripts/deps

$(BUILD)/build.ninja:
	@scripts/deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: $(BUILD)/build.ninja
	@scripts/deps
	cmake --build $(BUILD) -j $(JOBS)

# The exporter unoptimised (-O0), as a Debug build or DEB_BUILD_OPTIONS=noopt makes it: there the
# compiler calls out for what it inlines when optimising, and the link must still find it all.
$(DEBUG_BUILD)/build.ninja:
	@scripts/deps
	cmake -S . -B $(DEBUG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUNITPULSE_BENCH=OFF

build-debug: $(DEBUG_BUILD)/build.ninja
	@scripts/deps
	cmake --build $(DEBUG_BUILD) -j $(JOBS) --target unitpulse

run: build
	./$(BUILD)/unitpulse $(ARGS)

ifeq ($(filter-out $(shell dpkg --print-architecture),$(ARCH)),)
test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
else
# ARCH=arm64: the tests cross-built for ARCH in build-ARCH/ and run under qemu's user-mode
# emulator (see README for the few that cannot run there).
ARCH_BUILD ?= build-$(ARCH)
ARCH_GNU = $(shell dpkg-architecture -a$(ARCH) -qDEB_HOST_GNU_TYPE 2>/dev/null)
ARCH_CPU = $(shell dpkg-architecture -a$(ARCH) -qDEB_HOST_GNU_CPU 2>/dev/null)

$(ARCH_BUILD)/build.ninja:
	@scripts/deps --arch $(ARCH) --tests
	cmake -S . -B $(ARCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DUNITPULSE_BENCH=OFF \
	  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=$(ARCH_CPU) \
	  -DCMAKE_CXX_COMPILER=$(ARCH_GNU)-g++ -DPKG_CONFIG_EXECUTABLE=/usr/bin/$(ARCH_GNU)-pkg-config \
	  -DCMAKE_CROSSCOMPILING_EMULATOR=qemu-$(ARCH_CPU)-static

test: $(ARCH_BUILD)/build.ninja
	@scripts/deps --arch $(ARCH) --tests
	cmake --build $(ARCH_BUILD) -j $(JOBS)
	ctest --test-dir $(ARCH_BUILD) --output-on-failure -j $(JOBS)
endif

$(ASAN_BUILD)/build.ninja:
	@scripts/deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUNITPULSE_SANITIZE=address,undefined -DUNITPULSE_BENCH=OFF

test-asan: $(ASAN_BUILD)/build.ninja
	@scripts/deps
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

$(TSAN_BUILD)/build.ninja:
	@scripts/deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DUNITPULSE_SANITIZE=thread -DUNITPULSE_BENCH=OFF

test-tsan: $(TSAN_BUILD)/build.ninja
	@scripts/deps
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -E e2e

# The Debian package, checked by lintian, in build-deb/; ARCH=arm64 cross-builds it for arm64
# into build-deb-arm64/.
deb:
	@scripts/deps $(if $(ARCH),--arch $(ARCH))
	scripts/build-deb $(if $(ARCH),--arch $(ARCH))

# Needs root; the first run builds Debian 12 and 13 roots into /var/cache (see README). Under
# each release's systemd: the binary, the package (the one of build-deb/, and the release's own
# from build-<release>/ when test-release left one) and, by hand, the files of deploy/.
# BUILD=build-asan tests a sanitizer build under every release instead. ARCH=arm64: below.
ifeq ($(filter-out $(shell dpkg --print-architecture),$(ARCH)),)
test-systemd: build deb
	UNITPULSE_BIN=$(if $(filter build,$(BUILD)),,$(BUILD)/unitpulse) \
	  python3 tests/systemd/test_real_systemd.py
else
# ARCH=arm64: the package of build-deb-arm64/ under the systemd of an arm64 Debian 12 root, all
# of it run by qemu (binfmt_misc); the first run builds that root too.
test-systemd: deb
	@scripts/deps --arch $(ARCH) --tests
	UNITPULSE_SYSTEMD_ARCH=$(ARCH) python3 tests/systemd/test_real_systemd.py
endif

# Needs root: a clean clone of HEAD runs `make test`, `make run`, `make deb` and `make fuzzers`
# (the release's clang) in a fresh root of RELEASE (trixie: Debian 13; bookworm: Debian 12); leaves its binary and package in
# build-$(RELEASE)/.
RELEASE ?= trixie
test-release:
	@scripts/deps
	UNITPULSE_SYSTEMD_SUITE=$(RELEASE) python3 tests/systemd/test_fresh_release.py

ifeq ($(filter-out $(shell dpkg --print-architecture),$(ARCH)),)
bench: build
	cmake --build $(BUILD) --target benches
	@set -e; for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
else
# ARCH=arm64: a smoke run of the benches built for ARCH (in build-ARCH/), under qemu: each runs
# briefly and must not fail. Their figures are qemu's, not ARCH's, so they stay in its log,
# build-ARCH/bench/NAME.log, and none is printed or held to a goal.
BENCH_SMOKE_ENV = BENCHMARK_MIN_TIME=0.01 SCRAPE_BENCH_SECONDS=1 SCRAPE_BENCH_ROUNDS=1 \
  SCRAPE_BENCH_SOAK=2000 SCRAPE_SCALE_AFTER=2 SCRAPE_SCALE_SOAK=500 SCRAPE_SCALE_COUNTS=10 \
  STARTUP_BENCH_STARTS=2
bench: $(ARCH_BUILD)/build.ninja
	@scripts/deps --arch $(ARCH) --tests
	cmake -S . -B $(ARCH_BUILD) -DUNITPULSE_BENCH=ON
	cmake --build $(ARCH_BUILD) -j $(JOBS) --target benches
	@set -e; for b in $(ARCH_BUILD)/bench/*_bench; do \
	  start=$$(date +%s); \
	  if ! env $(BENCH_SMOKE_ENV) $$b > $$b.log 2>&1; then \
	    tail -20 $$b.log; echo "== $$b failed under qemu (log: $$b.log)"; exit 1; \
	  fi; \
	  echo "== $$b ran under qemu, $$(( $$(date +%s) - start )) s (smoke run; figures not arm64's)"; \
	done
endif

# Needs root, and so is not part of bench: what one poll cycle of the installed package costs
# the exporter, its systemctl, PID 1 and the bus at 10, 100 and 500 units, under the systemd of
# Debian 12 and 13 (UNITPULSE_SYSTEMD_SUITE=NAME: one release), in containers.
bench-systemd: deb
	python3 bench/watch_cost_bench.py

$(FUZZ_BUILD)/build.ninja:
	@scripts/deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++ -DUNITPULSE_FUZZ=ON -DUNITPULSE_BENCH=OFF

# Builds the fuzz targets with clang (and its sanitizers) only.
fuzzers: $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# Runs every fuzz target for FUZZ_SECONDS each.
fuzz: fuzzers
	@set -e; for f in $(FUZZ_BUILD)/fuzz/*_fuzz; do \
	  name=$$(basename $$f); mkdir -p fuzz/corpus-$$name; \
	  seeds=fuzz/seeds/$$name; [ -d $$seeds ] || seeds=; \
	  echo "== $$name"; \
	  if ! $$f -max_total_time=$(FUZZ_SECONDS) fuzz/corpus-$$name $$seeds > $(FUZZ_BUILD)/$$name.log 2>&1; then \
	    tail -40 $(FUZZ_BUILD)/$$name.log; exit 1; \
	  fi; \
	  tail -1 $(FUZZ_BUILD)/$$name.log; \
	done

fmt:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-deb build-deb-* $(if $(ARCH),build-$(ARCH)) build-bookworm build-trixie
