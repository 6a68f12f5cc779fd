// The interface of a loadable page-cipher library: four C entry points looked up by name.
// Rowan ships one over OpenSSL (cipher_lib/); others may offer the same entries.
// A context holds the library's key schedule; encrypt and decrypt work in place on length
// bytes (a multiple of 16) of the page with the given page index, and must be callable from
// several threads at once with one context.
#pragma once

#include <cstdint>

extern "C" {
// Answers a context, or nullptr when the key is refused. The library must not keep the key
// text itself and should wipe any copy it makes.
using PageCipherCreateFn = void* (*)(const char* key_text, uint32_t key_length);
// Wipes and frees a context.
using PageCipherDestroyFn = void (*)(void* context);
using PageCipherTransformFn = void (*)(void* context, uint8_t* buffer, uint32_t length,
                                       uint32_t page);
}

constexpr const char* PAGE_CIPHER_ENTRY_CREATE = "rowan_page_cipher_create";
constexpr const char* PAGE_CIPHER_ENTRY_DESTROY = "rowan_page_cipher_destroy";
constexpr const char* PAGE_CIPHER_ENTRY_ENCRYPT = "rowan_page_cipher_encrypt";
constexpr const char* PAGE_CIPHER_ENTRY_DECRYPT = "rowan_page_cipher_decrypt";
