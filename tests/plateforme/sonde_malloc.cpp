// Says how glibc serves a large block once one of the same size came back: from a mapping of
// its own ("mappé") or from the main heap ("tas").
#include <cstdio>
#include <cstdlib>
#include <malloc.h>

int main()
{
    std::size_t const taille = std::size_t(1) << 20;
    auto* premier = static_cast<char volatile*>(std::malloc(taille));
    premier[0] = 1;
    std::free(const_cast<char*>(premier));
    auto* second = static_cast<char volatile*>(std::malloc(taille));
    second[0] = 1;
    bool mappe = mallinfo2().hblkhd >= taille;
    std::free(const_cast<char*>(second));
    std::puts(mappe ? "mappé" : "tas");
}
