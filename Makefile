# Entry points for administrators and CI.
#   make        build the Release binaries into build/bin/
#   make test   install what is missing, build Release and ASan+UBSan, run every test
#   make demo   run a split on the bundled sample root
BUILD      ?= build
ASAN_BUILD ?= build-asan
CMAKE_GEN  := -G Ninja

.PHONY: all deps release asan test test-release test-asan demo bench clean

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

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
