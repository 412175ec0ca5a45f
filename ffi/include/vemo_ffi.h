/* vemo_ffi: run small transformer language models locally through nine C functions.
 *
 * Conventions shared by every function:
 * - Texts are NUL-terminated UTF-8.
 * - int32_t results are 0 on success and -1 on failure (vemo_is_local_path: 1, 0 or -1);
 *   pointer results are NULL on failure. After a failure vemo_last_error() tells why; every
 *   function but vemo_last_error clears it first, so after a success it returns NULL.
 * - Results are written as JSON plus one NUL into the caller's buffer (out, capacity). A NULL
 *   or empty buffer, or one too small for the text and its NUL, fails and is left untouched.
 * - Calls on one model handle must not overlap; separate handles are independent.
 */
#ifndef VEMO_FFI_H
#define VEMO_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The library's own sources define VEMO_FFI_BUILD; a host on Windows imports the functions. */
#if defined(_WIN32) && defined(VEMO_FFI_BUILD)
#define VEMO_API __declspec(dllexport)
#elif defined(_WIN32)
#define VEMO_API __declspec(dllimport)
#else
#define VEMO_API __attribute__((visibility("default")))
#endif

/* For C++ hosts: nothing is ever thrown out of these functions; a fault the library cannot
 * report ends the process instead. */
#if defined(__cplusplus)
#define VEMO_NOEXCEPT noexcept
#else
#define VEMO_NOEXCEPT
#endif

typedef void* vemo_model_t;

/* Receives the whole reply once; the text is valid only during the call. */
typedef void (*vemo_text_callback)(const char* text, void* user_data);

/* Loads the model bundle folder at path ("config.json", "weight.bin", optional
 * "tokenizer.json"). Returns an owned handle, or NULL. */
VEMO_API vemo_model_t vemo_model_init(const char* path) VEMO_NOEXCEPT;

/* Releases a handle and everything it owns; NULL is ignored. */
VEMO_API void vemo_model_destroy(vemo_model_t model) VEMO_NOEXCEPT;

/* Chat completion. messages: JSON array of {"role","content"}; options: NULL or a JSON object
 * with "max_tokens" and "temperature"; tools: NULL, JSON null or a JSON array. Writes
 * {"cloud_handoff":false,"error":null,"function_calls":[],"response":R,"segments":[],
 *  "success":true,"total_tokens":N}. A prompt longer than the bundle's "context_length" fails;
 * a reply that reaches that length ends there, shorter than "max_tokens", and succeeds
 * (a "context_length" of 0 sets no bound). */
VEMO_API int32_t vemo_complete(vemo_model_t model, const char* messages, const char* options,
                               const char* tools, char* out, size_t capacity) VEMO_NOEXCEPT;

/* As vemo_complete, and hands the whole reply to on_text (may be NULL) once, before the
 * result is written. Errors of exports that on_text calls are not this call's: a successful
 * call leaves no last error. */
VEMO_API int32_t vemo_complete_stream(vemo_model_t model, const char* messages, const char* options,
                                      const char* tools, char* out, size_t capacity,
                                      vemo_text_callback on_text, void* user_data) VEMO_NOEXCEPT;

/* Embeds a text (plain text, a JSON string, or JSON with an "input" member). Writes
 * {"data":[{"embedding":[...],"index":0,"object":"embedding"}],"object":"list"}. */
VEMO_API int32_t vemo_embed(vemo_model_t model, const char* input, char* out,
                            size_t capacity) VEMO_NOEXCEPT;

/* Takes 16-bit little-endian PCM; reserved is never read. Does no speech recognition. */
VEMO_API int32_t vemo_transcribe(vemo_model_t model, const uint8_t* pcm, size_t pcm_len,
                                 const void* reserved, char* out, size_t capacity) VEMO_NOEXCEPT;

/* 1 when text holds a slash or a backslash or names an existing file-system entry, 0 when
 * not, -1 on a bad argument. */
VEMO_API int32_t vemo_is_local_path(const char* text) VEMO_NOEXCEPT;

/* The calling thread's last error, or NULL. Owned by the library; valid until the thread's
 * next call of another function. */
VEMO_API const char* vemo_last_error(void) VEMO_NOEXCEPT;

/* The folder in which a host keeps the model's files: $VEMO_COMPUTE_HOME/models/<id>, else
 * $USERPROFILE/.vadurovevuv/models/<id>. Only named, never created. Owned by the library;
 * valid until the thread's next successful call of this function. */
VEMO_API const char* vemo_model_cache_dir(const char* model_id) VEMO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* VEMO_FFI_H */
