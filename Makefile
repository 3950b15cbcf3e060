# Entry points for administrators and CI.
#   make        build the Release binaries into build/bin/
#   make test   install what is missing, build Release and ASan+UBSan, run every test
#   make demo   run a split on the bundled sample root
#   make fuzz   build the libFuzzer targets with clang (build-fuzz/) and run
#               each for FUZZ_SECONDS (default 60); inputs that break a
#               target land in build-fuzz/findings/
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# A fixed seed (FUZZ_SEED=1) makes a run repeat the same inputs; empty: random.
FUZZ_SEED ?=
FUZZ_TARGETS := splitmap rcs journal btree record gzip vantle
CMAKE_GEN  := -G Ninja
# A compiler cache when the machine has one (scripts/install-deps.sh installs
# it): a clean clone or a cleaned tree compiles only what changed since any
# earlier build on the machine. Paths below the project are hashed relative
# to it, so clones at other places share the cache.
CCACHE := $(shell command -v ccache 2>/dev/null)
ifneq ($(CCACHE),)
export CCACHE_BASEDIR := $(CURDIR)
# The test sources use a precompiled header (included with -include, as the
# cache needs); these settings let the cache keep their objects.
export CCACHE_SLOPPINESS := pch_defines,time_macros
CMAKE_GEN += -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache
endif

# make install  the programs, manual pages and bash completions under PREFIX
#               (default /usr/local), below DESTDIR when given (staged installs)
# make package  a Debian package (build/karvex_VERSION_ARCH.deb) through CPack
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps release asan test test-release test-asan demo bench fuzz fuzz-deps fuzz-build clean install package

all: release

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DKARVEX_SANITIZE=ON -DKARVEX_BENCH=OFF

release: $(BUILD)/build.ninja
	cmake --build $(BUILD)

asan: $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD)

install: release
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: release
	cd $(BUILD) && cpack -G DEB

test-release: release
	cd $(BUILD) && ctest --output-on-failure -j2

test-asan: asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2

test: deps
	$(MAKE) test-release
	$(MAKE) test-asan

demo: deps release
	scripts/demo.sh $(BUILD)

bench: deps release
	scripts/bench.sh $(BUILD)

$(FUZZ_BUILD)/build.ninja:
	cmake -S . -B $(FUZZ_BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKARVEX_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

fuzz-deps:
	@scripts/install-deps.sh --fuzz

fuzz-build: fuzz-deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) --target $(addprefix fuzz_,$(FUZZ_TARGETS))

# Each target starts from its seed corpus (tests/fuzz/corpus/NAME, read
# only) and keeps what it finds in $(FUZZ_BUILD)/corpus/NAME. Its scratch
# files go to $(FUZZ_BUILD)/tmp (libFuzzer ends without cleaning up). A failing
# target stops the run after the others have had their turn.
fuzz: fuzz-build
	@mkdir -p $(FUZZ_BUILD)/findings $(FUZZ_BUILD)/tmp; failed=""; \
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "fuzz $$t: $(FUZZ_SECONDS) s"; \
	  TMPDIR=$(CURDIR)/$(FUZZ_BUILD)/tmp \
	  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(FUZZ_BUILD)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=2048 \
	    -max_len=70000 $(if $(FUZZ_SEED),-seed=$(FUZZ_SEED)) -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t tests/fuzz/corpus/$$t > $(FUZZ_BUILD)/findings/$$t.log 2>&1 \
	  || { failed="$$failed $$t"; tail -40 $(FUZZ_BUILD)/findings/$$t.log; }; \
	  grep -E '^stat::number_of_executed_units' $(FUZZ_BUILD)/findings/$$t.log || true; \
	done; \
	if [ -n "$$failed" ]; then echo "fuzz: failed:$$failed (inputs in $(FUZZ_BUILD)/findings/)"; exit 1; fi

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
