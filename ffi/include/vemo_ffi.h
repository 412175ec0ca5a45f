/* vemo_ffi: run small transformer language models locally through nine C functions.
 *
 * Conventions shared by every function:
 * - Texts are NUL-terminated UTF-8. A required text given as NULL fails with "null string", a
 *   text that is not valid UTF-8 with "invalid utf-8 sequence of N bytes from index I" or
 *   "incomplete utf-8 byte sequence from index I"; optional texts may be NULL.
 * - int32_t results are 0 on success and -1 on failure (vemo_is_local_path: 1, 0 or -1);
 *   pointer results are NULL on failure. After a failure vemo_last_error() tells why; every
 *   function but vemo_last_error clears it first, so after a success it returns NULL.
 *
 * Output buffers. Results are written as JSON plus one NUL into the caller's buffer (out,
 * capacity in bytes). A failed call writes nothing into it, whatever the reason. A NULL buffer
 * or a capacity of 0 fails with "null output buffer"; a result that does not fit with its NUL
 * fails with "output buffer too small: need N, have C", where N is the capacity that fits
 * (text plus NUL) and C the one given: that message is the only way to learn N. Allocate N
 * bytes and call again. A completion then runs its whole generation again (decoding is greedy,
 * so it gives the same reply and needs the same N) and calls on_text again. Sizes that always
 * fit: vemo_embed 25 * hidden_size + 75 bytes; vemo_transcribe 249 bytes; a completion 136
 * bytes plus its reply as a JSON string ("max_tokens" tokens of a few bytes each; a control
 * character takes six bytes escaped), so 64 KB holds replies of a few hundred tokens.
 * A completion makes replies of up to 8 MiB (8388608 bytes) whatever the buffer, so that a
 * small buffer learns N; a reply text longer than both that and capacity - 1 bytes could never
 * be written, and fails before it is made (so before on_text) with "invalid param: reply text
 * would pass L bytes, the most this call can return", L the larger of the two: a buffer of more
 * than L + 1 bytes lets it through. The generation stops with that error as soon as its tokens'
 * own texts pass 8 L bytes (decoding shrinks a token's text at most six times).
 *
 * Threads.
 * - Calls on one model handle must not overlap: at most one call on a handle at a time, and
 *   no vemo_model_destroy while another call on it runs. Nothing detects a breach. A handle
 *   is not tied to a thread: successive calls may come from different threads.
 * - Separate handles are independent (even of the same bundle, each loaded once per handle)
 *   and may be used from different threads at the same time.
 * - vemo_last_error and vemo_model_cache_dir keep their texts per thread; vemo_is_local_path
 *   and vemo_model_cache_dir touch no handle and may be called from any thread at any time.
 * - The CPU work of every handle runs on one work pool for the whole process, made on first
 *   use with one thread per logical CPU that the process may run on (the calling thread is one
 *   of them). Calls on several handles at once share its threads; they do not get a pool each.
 *   Its size cannot be set through this interface.
 *
 * Platforms. Built and tested on Linux x86-64 (GCC, glibc). The CPU path picks its code by
 * the processor's features, detected once per process: AVX2 with FMA and, for products over
 * many rows (the prompt), AVX-512F only make it faster. AVX-512F and AVX2+FMA give the same
 * bits. A processor without AVX2 or FMA sums the dot products of the linear layers one by one
 * without fused multiply-adds, so its results may differ from theirs in the last bits, and a
 * reply can then differ; norms, attention and the recurrent layers give the same bits on every
 * processor. An NVIDIA GPU is used when the CUDA runtime and cuBLAS load at vemo_model_init
 * and report a device (never linked; else the CPU); its products also differ in the last bits.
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

/* Receives the whole reply once; the text is valid only during the call. See
 * vemo_complete_stream for what it may call. */
typedef void (*vemo_text_callback)(const char* text, void* user_data);

/* Loads the model bundle folder at path ("config.json", "weight.bin", optional
 * "tokenizer.json"). Returns an owned handle, or NULL.
 *
 * The folder's last name chooses the model family (chat template, norms, family checks and
 * tensors): after a trailing "_tiny" and a quantization suffix ("_q4", "_q2.5", "_q4_channel",
 * "_q8_group") are removed, it must equal a known model name byte for byte, lower case, such
 * as "qwen3-0.6b", "gemma-3-1b-it" or "lfm2-350m" (the README lists them all). A name that
 * matches nothing ("Qwen3-0.6B", "mymodel") is not an error: the bundle loads under the
 * default family, Gemma 4 E2B ("gemma/gemma-4-e2b-it"), and its replies follow Gemma 4's
 * rules, as a success. Name the folder after its model.
 *
 * Weights are expanded to 32-bit floats in memory (f32 tensors are read from the mapped file),
 * and binding copies some into arrays of their own (norms, convolution kernels, projections
 * given in two halves). When they need more than the process can still get, the call fails
 * before allocating them with "unsupported: model weights need N MiB of memory, more than the
 * L MiB of ...". What the process can still get is the least of: physical memory plus swap
 * less what the process holds of them (other handles' decoded weights and caches included;
 * f32 weights read from the mapped file are not); its address-space limit less what it has
 * mapped; and its control group's memory limit (version 2 "memory.max" or version 1
 * "memory.limit_in_bytes", and those of the groups above it) less that group's use, leaving
 * out the file cache it can reclaim ("inactive_file" or "total_inactive_file" of
 * "memory.stat"). Memory that runs out for any other reason still ends the process.
 *
 * "weight.bin" stays mapped while the handle lives: replace a bundle by renaming new files
 * over it, never by rewriting it in place. */
VEMO_API vemo_model_t vemo_model_init(const char* path) VEMO_NOEXCEPT;

/* Releases a handle and everything it owns; NULL is ignored. */
VEMO_API void vemo_model_destroy(vemo_model_t model) VEMO_NOEXCEPT;

/* Chat completion, decoded greedily. Writes
 * {"cloud_handoff":false,"error":null,"function_calls":[],"response":R,"segments":[],
 *  "success":true,"total_tokens":N}
 * with R the reply as a JSON string and N the number of tokens generated: the prompt is not
 * counted, nor a stop token that ended the reply (which can make N 0). Written only on
 * success, so "success" is always true and "error" always null; a failure is the -1 and
 * vemo_last_error, and writes nothing. Every call starts afresh: send the whole conversation.
 *
 * messages: a JSON array of {"role","content"}. Only a text that is not JSON (its reader's
 * message with " at line L column C") or JSON that is not an array ("messages must be a JSON
 * array") fails. Inside the array nothing fails: a "role" that is missing, not a string, or
 * other than "system", "assistant" and "model" is taken as "user"; a "content" that is missing
 * or not a string is empty text; an element that is not an object is an empty user turn;
 * other members are ignored. An empty array is a conversation of no turns.
 *
 * options: NULL or a JSON object. Its content never fails the call: "max_tokens" counts only
 * as an integer from 1 to 2^64 - 1 written without fraction or exponent; anything else ("4",
 * -1, 0, 4.0, 1e2, no member, an options text that is not JSON or not an object) gives the
 * default, 16. "temperature" is read and has no effect. Other members are ignored.
 *
 * tools: NULL, the empty text, JSON null or a JSON array, which is not used; JSON of another
 * kind fails with "tools must be a JSON array or null", a text that is not JSON with its
 * reader's message.
 *
 * A prompt longer than the bundle's "context_length" fails with "invalid param: prompt of N
 * tokens exceeds context_length C"; a reply that reaches that length ends there, shorter than
 * "max_tokens", and succeeds (a "context_length" of 0 sets no bound).
 *
 * Memory. Before it allocates, a completion weighs what it will take: the key/value caches
 * for the prompt and room for up to 4,096 reply tokens (never past "context_length"), the
 * recurrent states, the prompt pass's buffers and the reply. When the process cannot get that
 * (see vemo_model_init for the limits read), the call fails with "unsupported: a prompt of P
 * tokens and room for R reply tokens need N MiB of memory, more than the L MiB of ..." and
 * allocates nothing; the handle stays usable and a shorter prompt or a lower "max_tokens" may
 * then fit. A reply that fills its room is weighed again as its caches grow; when they cannot,
 * the call fails with "unsupported: the caches of a reply grown past T tokens need N MiB of
 * memory, ...": it is never cut short as a success. Between calls a handle keeps the caches
 * and buffers of its latest completion (about 0.3 MB a prompt token for a Qwen3-0.6B shape),
 * so that a conversation sent again finds its memory ready. The kept caches also hold their
 * reserved reply room as address space, unwritten (up to 4,096 positions, ~0.9 GB on a
 * Qwen3-0.6B shape): it counts against an address-space limit but not physical memory or a
 * control group, so only under that limit does the next completion count it as its own. The
 * next completion that needs less gives back all beyond 256 MiB before it allocates, and
 * vemo_model_destroy gives back the rest. */
VEMO_API int32_t vemo_complete(vemo_model_t model, const char* messages, const char* options,
                               const char* tools, char* out, size_t capacity) VEMO_NOEXCEPT;

/* As vemo_complete, and hands the whole reply to on_text (may be NULL) once, on the calling
 * thread, after the generation and before the result is written: a call that then fails for
 * its buffer has already called on_text. A reply holding a NUL byte skips on_text.
 *
 * on_text runs inside this call, so the handle is still in use: on_text must not call any
 * function with this handle (nor destroy it). It may call the functions that take no handle
 * and any function with another handle, which then runs to its end inside on_text. Errors of
 * those calls are not this call's: it clears the last error after on_text, so a success
 * leaves none. */
VEMO_API int32_t vemo_complete_stream(vemo_model_t model, const char* messages, const char* options,
                                      const char* tools, char* out, size_t capacity,
                                      vemo_text_callback on_text, void* user_data) VEMO_NOEXCEPT;

/* The mean of the token-embedding rows of a text (no transformer pass). Writes
 * {"data":[{"embedding":[...],"index":0,"object":"embedding"}],"object":"list"}, one number
 * per hidden value (null where one is not finite).
 *
 * input is read as: a text that is not JSON, as it is; a JSON string, its contents; any other
 * JSON, its "input" member when that is a string, or that member's first element when it is
 * an array that starts with a string. What gives no text, such as 42, true, null, [1,2], {}
 * or the empty text, fails with "empty embedding input". The hidden_size values are weighed
 * as a completion's memory is: "unsupported: the values of an embedding of T tokens need N MiB
 * of memory, ..." when the process cannot get them. */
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
