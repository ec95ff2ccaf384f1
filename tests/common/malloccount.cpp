#include "alloccount.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>

// The C allocator's entry points, counted by alloccount and handed on to glibc's own
// allocator, so that allocations made by C libraries (FFTW's buffers, say) count as well as
// those of operator new. Not under the sanitizers, whose own allocator must see every block.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define FERNHOLLOW_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FERNHOLLOW_SANITIZED 1
#endif

#if ! defined(FERNHOLLOW_SANITIZED) && defined(__GLIBC__)
#include <dlfcn.h>

namespace
{
using lockfunction = int (*)(pthread_mutex_t*);

// glibc's own lock calls, found once (the first lock of the process, before any thread).
lockfunction real(const char* name)
{
    return reinterpret_cast<lockfunction>(dlsym(RTLD_NEXT, name));
}

int reallock(pthread_mutex_t* mutex)
{
    static const lockfunction f = real("pthread_mutex_lock");
    return f(mutex);
}

int realtrylock(pthread_mutex_t* mutex)
{
    static const lockfunction f = real("pthread_mutex_trylock");
    return f(mutex);
}
}

extern "C"
{
    void* __libc_malloc(std::size_t size);
    void* __libc_calloc(std::size_t count, std::size_t size);
    void* __libc_realloc(void* p, std::size_t size);
    void* __libc_memalign(std::size_t alignment, std::size_t size);
    void __libc_free(void* p);

    void free(void* p)
    {
        if (p != nullptr)
            alloccount_note_c_allocation();
        __libc_free(p);
    }

    int pthread_mutex_lock(pthread_mutex_t* mutex)
    {
        lockcount_note_lock();
        return reallock(mutex);
    }

    int pthread_mutex_trylock(pthread_mutex_t* mutex)
    {
        lockcount_note_lock();
        return realtrylock(mutex);
    }

    void* malloc(std::size_t size)
    {
        alloccount_note_c_allocation();
        return __libc_malloc(size);
    }

    void* calloc(std::size_t count, std::size_t size)
    {
        alloccount_note_c_allocation();
        return __libc_calloc(count, size);
    }

    void* realloc(void* p, std::size_t size)
    {
        alloccount_note_c_allocation();
        return __libc_realloc(p, size);
    }

    void* memalign(std::size_t alignment, std::size_t size)
    {
        alloccount_note_c_allocation();
        return __libc_memalign(alignment, size);
    }

    void* aligned_alloc(std::size_t alignment, std::size_t size)
    {
        alloccount_note_c_allocation();
        return __libc_memalign(alignment, size);
    }

    int posix_memalign(void** p, std::size_t alignment, std::size_t size)
    {
        if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
            return EINVAL;
        alloccount_note_c_allocation();
        void* block = __libc_memalign(alignment, size);
        if (block == nullptr)
            return ENOMEM;
        *p = block;
        return 0;
    }
}

extern bool lockcount_interposed;
namespace
{
[[maybe_unused]] const bool interposed = (lockcount_interposed = true);
}
#endif
