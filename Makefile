# Thin wrappers over scripts/ and CMake.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test deps build debug bench clean

run: deps build
	$(BUILD)/zarn examples/hello.zjs

test: deps build
	./scripts/run-tests.sh $(BUILD)

deps:
	./scripts/install-deps.sh

build:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# AddressSanitizer + UndefinedBehaviorSanitizer build in build-debug/.
debug: deps
	cmake -S . -B build-debug -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZARN_SANITIZE=ON
	cmake --build build-debug -j $(JOBS)

bench: deps build
	./scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-debug
