import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Icone } from '../src/composants/Icone.jsx';
import { icones } from '../src/composants/icones.js';
import { KeloLogo } from '../src/composants/KeloLogo.js';
import { Logo } from '../src/composants/Logo.jsx';

afterEach(cleanup);

describe('Icone', () => {
  it('draws a known icon with its Lucide markup', () => {
    const { container } = render(<Icone nom="circle-check" taille={18} className="vert" titre="Fait" />);
    const svg = container.querySelector('svg');
    expect(svg.getAttribute('viewBox')).toBe('0 0 24 24');
    expect([svg.getAttribute('width'), svg.getAttribute('height')]).toEqual(['18', '18']);
    expect(svg.getAttribute('class')).toBe('n-i vert');
    expect(svg.getAttribute('stroke')).toBe('currentColor');
    expect(svg.getAttribute('fill')).toBe('none');
    expect(svg.getAttribute('stroke-linecap')).toBe('round');
    expect(svg.getAttribute('focusable')).toBe('false');
    expect(screen.getByRole('img', { name: 'Fait' })).toBe(svg);
    expect(svg.querySelectorAll('circle, path')).toHaveLength(2);
  });

  it('draws an unknown name as an empty icon of the requested size, hidden', () => {
    const { container } = render(<Icone nom="licorne" taille={28} />);
    const svg = container.querySelector('svg');
    expect(svg.innerHTML).toBe('');
    expect(svg.getAttribute('width')).toBe('28');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('class')).toBe('n-i');
  });

  it.each([[16, '2'], [18, '1.9'], [20, '1.9'], [24, '1.75']])('size %s is stroked %s wide', (taille, trait) => {
    const { container } = render(<Icone nom="x" taille={taille} />);
    expect(container.querySelector('svg').getAttribute('stroke-width')).toBe(trait);
  });

  it('holds the 104 icons', () => {
    expect(Object.keys(icones)).toHaveLength(104);
    expect(Object.keys(icones).slice(0, 3)).toEqual(['message-circle', 'messages-square', 'shield-check']);
    expect(Object.keys(icones).at(-1)).toBe('audio-lines');
  });
});

describe('logo', () => {
  const analyser = (balisage) => new DOMParser().parseFromString(balisage, 'image/svg+xml').documentElement;

  it.each([
    ['symbol', { h: 60 }, {}, '-0.5 -0.5 149.28 93.00', 'Kelo'],
    ['symbol-small', { h: 60 }, {}, '-0.5 -0.5 148.75 97.95', 'Kelo'],
    ['symbol-waiting', { h: 19 }, {}, '-0.5 -0.5 148.75 97.95', 'Kelo — votre accord est attendu'],
    ['symbol-waiting', { h: 20 }, {}, '-0.5 -0.5 149.28 93.00', 'Kelo — votre accord est attendu'],
    ['symbol-waiting', { h: 60, w: 30 }, {}, '-0.5 -0.5 148.75 97.95', 'Kelo — votre accord est attendu'],
    ['symbol-waiting', { h: 0 }, {}, '-0.5 -0.5 149.28 93.00', 'Kelo — votre accord est attendu'],
    ['symbol-done', { h: 12 }, {}, '-0.5 -0.5 148.75 97.95', 'Kelo — c’est fait'],
    ['autre', { h: 12 }, {}, '-0.5 -0.5 149.28 93.00', 'Kelo'],
  ])('%s %j', (cle, taille, options, viewBox, label) => {
    const svg = analyser(KeloLogo.html(cle, taille, options));
    expect(svg.getAttribute('viewBox')).toBe(viewBox);
    expect(svg.getAttribute('aria-label')).toBe(label);
    expect(svg.getAttribute('role')).toBe('img');
    expect(svg.getAttribute('focusable')).toBe('false');
    expect(svg.namespaceURI).toBe('http://www.w3.org/2000/svg');
    expect(svg.querySelector('circle').getAttribute('fill')).toBe('var(--logo-core, currentColor)');
  });

  it('colours the waiting and done variants', () => {
    const attente = analyser(KeloLogo.html('symbol-waiting', { h: 60 }));
    expect([...attente.querySelectorAll('circle')].at(-1).getAttribute('fill')).toBe('var(--logo-human, var(--human, #C9601C))');
    const fait = analyser(KeloLogo.html('symbol-done', { h: 60 }));
    expect(fait.querySelector('path').getAttribute('fill')).toBe('var(--logo-done, var(--done, #15936C))');
    expect(fait.querySelectorAll('path')).toHaveLength(1);
    expect(fait.querySelector('path').getAttribute('d').match(/M/g)).toHaveLength(1);
  });

  it.each([
    [{ h: 22 }, {}, 'texte'],
    [{ h: 24 }, {}, 'normale'],
    [{ h: 0 }, {}, 'normale'],
    [{ h: 60 }, { cut: 'texte' }, 'texte'],
    [{ h: 12 }, { cut: 'grand' }, 'normale'],
  ])('word mark %j %j takes the cut %s', (taille, options, coupe) => {
    const svg = analyser(KeloLogo.html('wordmark', taille, options));
    expect(svg.querySelector('path').getAttribute('data-coupe')).toBe(coupe);
    expect(svg.querySelectorAll('path')).toHaveLength(1);
    expect(svg.getAttribute('aria-label')).toBe('Kelo');
  });

  it('Logo renders the markup at its height', () => {
    const { container } = render(<Logo cle="wordmark" hauteur={22} className="marque" />);
    const span = container.firstChild;
    expect(span.className).toBe('marque');
    expect(span.style.display).toBe('inline-flex');
    expect(span.style.height).toBe('22px');
    const svg = span.querySelector('svg');
    expect(svg.getAttribute('style')).toBe('height:100%;width:auto;display:block;overflow:visible');
    expect(svg.querySelector('path').getAttribute('data-coupe')).toBe('texte');
  });
});

describe('store hook', () => {
  it('redraws a reader only when the part it reads changes', async () => {
    const { useDepot } = await import('../src/stores/useMagasin.js');
    const depot = await import('../src/stores/depot.js');
    depot.reinitialiserDepot();
    let dessins = 0;
    function Fil() {
      const fil = useDepot((e) => e.fils.a);
      dessins += 1;
      return <p>{fil ? fil.map((el) => el.texte).join('|') : 'vide'}</p>;
    }
    render(<Fil />);
    expect(screen.getByText('vide')).toBeDefined();
    act(() => depot.ajouterErreur('b', 'ailleurs'));
    expect(dessins).toBe(1);
    act(() => depot.ajouterErreur('a', 'ici'));
    expect(screen.getByText('ici')).toBeDefined();
    expect(dessins).toBe(2);
  });
});
