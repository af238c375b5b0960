# Thin wrappers over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

.PHONY: run test deps test-deps bench-deps build build-zarn debug tsan bench clean

# Only what running needs: the libraries zarn uses and the zarn target itself.
run: deps build-zarn
	$(BUILD)/zarn examples/hello.zjs

test: test-deps build
	./scripts/run-tests.sh $(BUILD)

deps:
	./scripts/install-deps.sh build

test-deps:
	./scripts/install-deps.sh build test

bench-deps:
	./scripts/install-deps.sh build test bench

build-zarn:
	$(CONFIGURE) -DZARN_TESTS=OFF -DZARN_BENCH=OFF -DZARN_TOOLS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target zarn

# Everything the tests use: zarn, the unit tests and the developer tools.
build:
	$(CONFIGURE) -DZARN_TESTS=ON -DZARN_BENCH=OFF -DZARN_TOOLS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build in build-debug/.
debug: test-deps
	cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON
	cmake --build build-debug -j $(JOBS)

# ThreadSanitizer build in build-tsan/ (collector on), then the threaded stress script under
# it: any race report fails the target.
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARN_TSAN=ON \
	  -DZARN_TESTS=OFF -DZARN_BENCH=OFF -DZARN_TOOLS=OFF
	cmake --build build-tsan -j $(JOBS) --target zarn
	cd tests/stress && TSAN_OPTIONS="exitcode=66 $(TSAN_OPTIONS)" ../../build-tsan/zarn threads.zjs

bench: bench-deps
	$(CONFIGURE) -DZARN_TESTS=ON -DZARN_BENCH=ON -DZARN_TOOLS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	./scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-debug build-tsan
