#pragma once
// A consumer's shared object that uses the library inside.
extern "C" int consumer_plugin_check();
