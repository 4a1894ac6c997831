"""Developer tools: model and data writers used by tests, benchmarks and demos."""
