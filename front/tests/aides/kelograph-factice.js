import { vi } from 'vitest';

// Stands in for the graph module where a page is tested without drawing: every instance answers
// each setter with itself and records its calls, and `KeloGraph.create.mock.results` keeps the
// instances in the order they were made.
function creer() {
  const instance = { describe: () => '' };
  for (const m of ['setNodes', 'setPhase', 'setTheme', 'setReducedMotion', 'setOptions']) instance[m] = vi.fn(() => instance);
  instance.destroy = vi.fn();
  return instance;
}

export const KeloGraph = { version: '1.0.0', create: vi.fn(creer), registerIcon: vi.fn() };
