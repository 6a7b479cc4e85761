#include "plateforme/collecte.h"
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <glib.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <atomic>
#include <cstdio>
#include <malloc.h>
#include <map>
#include <thread>
#include <vector>

using namespace kelo::plateforme;

namespace {

// Under AddressSanitizer the blocks come from its own allocator, not from the C heap these
// figures describe.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool tas_remplace = true;
#else
constexpr bool tas_remplace = false;
#endif

struct Disposition {
    void* gestionnaire;
    int drapeaux;
    bool operator==(Disposition const&) const = default;
};

std::map<int, Disposition> dispositions()
{
    std::map<int, Disposition> toutes;
    for (int numero = 1; numero < NSIG; ++numero) {
        struct sigaction action {};
        if (sigaction(numero, nullptr, &action) != 0)
            continue;
        void* gestionnaire = (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(action.sa_sigaction)
                                                             : reinterpret_cast<void*>(action.sa_handler);
        toutes[numero] = { gestionnaire, action.sa_flags };
    }
    return toutes;
}

}

// The engine suspends threads with a signal of its own when it collects; a benchmark hook that
// takes it leaves every later collection waiting for a thread that never answers.
TEST(Collecte, NePrendAucunSignalDuMoteur)
{
    JSCContext* contexte = jsc_context_new();
    JSCValue* valeur = jsc_context_evaluate(contexte, "[1, 2, 3].length", -1);
    ASSERT_EQ(jsc_value_to_int32(valeur), 3);
    auto const avant = dispositions();
    ASSERT_EQ(avant.at(signal_collecte).gestionnaire, reinterpret_cast<void*>(SIG_DFL))
        << "le moteur prend maintenant le signal de la mesure";

    ASSERT_TRUE(rendre_memoire_sur_signal());

    auto apres = dispositions();
    EXPECT_NE(apres.at(signal_collecte).gestionnaire, reinterpret_cast<void*>(SIG_DFL));
    apres.erase(signal_collecte);
    auto attendu = avant;
    attendu.erase(signal_collecte);
    for (auto const& [numero, disposition] : attendu)
        EXPECT_TRUE(apres.at(numero) == disposition) << "signal " << numero << " (" << strsignal(numero) << ") changé";

    // Taken now: a second hook is refused rather than stacked.
    EXPECT_FALSE(rendre_memoire_sur_signal());

    // The signal no longer ends the process; its source runs on the loop.
    ASSERT_EQ(raise(signal_collecte), 0);
    while (g_main_context_iteration(nullptr, FALSE)) { }
    g_object_unref(valeur);
    g_object_unref(contexte);
}

// What the benchmark reads to tell memory still held from memory freed but kept: a block held
// counts as in use until it is freed, the line carries both figures.
TEST(Collecte, TasCCompteCeQuiEstTenu)
{
    if (tas_remplace)
        GTEST_SKIP() << "allocateur du désinfecteur";
    constexpr std::size_t taille = 8 << 20;
    auto const avant = lire_tas_c();
    auto* bloc = static_cast<volatile char*>(std::malloc(taille));
    ASSERT_NE(bloc, nullptr);
    bloc[0] = 1;
    bloc[taille - 1] = 1;
    auto const tenu = lire_tas_c();
    EXPECT_GE(tenu.en_usage, avant.en_usage + taille);
    std::free(const_cast<char*>(bloc));
    auto const rendu = lire_tas_c();
    EXPECT_LT(rendu.en_usage, tenu.en_usage - taille / 2);

    EXPECT_EQ(ligne_tas_c({ .en_usage = 1234, .libre = 56 }), "kelo-desktop: tas C 1234 56\n");
}

namespace {

// The arenas of the C heap, as malloc_info lists them.
int arenes_c()
{
    char* texte = nullptr;
    std::size_t taille = 0;
    FILE* flux = open_memstream(&texte, &taille);
    malloc_info(0, flux);
    std::fclose(flux);
    int nombre = 0;
    for (char const* p = texte; (p = std::strstr(p, "<heap nr=")); ++p)
        ++nombre;
    std::free(texte);
    return nombre;
}

}

// Threads started afterwards share the arenas there are: none gets one of its own.
TEST(Collecte, UneSeuleAreneCPourLesFils)
{
    if (tas_remplace)
        GTEST_SKIP() << "allocateur du désinfecteur";
    une_seule_arene_c();
    int const avant = arenes_c();
    std::vector<std::thread> fils;
    std::atomic<int> prets = 0;
    std::atomic<bool> fin = false;
    for (int i = 0; i < 4; ++i)
        fils.emplace_back([&] {
            // Written through, so that the compiler keeps the allocation.
            auto* volatile bloc = static_cast<char*>(std::malloc(1000));
            bloc[0] = 1;
            ++prets;
            while (!fin)
                std::this_thread::yield();
            std::free(bloc);
        });
    while (prets < 4)
        std::this_thread::yield();
    EXPECT_EQ(arenes_c(), avant);
    fin = true;
    for (auto& f : fils)
        f.join();
}
