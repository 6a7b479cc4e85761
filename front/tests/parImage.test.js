import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { regrouperParImage } from '../src/stores/parImage.js';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] }));
afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe('events applied a frame at a time', () => {
  it('holds the events of a frame and applies them in order when it comes, then starts again', () => {
    const appliquer = vi.fn();
    const { recevoir } = regrouperParImage(appliquer);
    ['a', 'b', 'c'].forEach(recevoir);
    expect(appliquer).not.toHaveBeenCalled();
    vi.advanceTimersToNextFrame();
    expect(appliquer.mock.calls.map(([e]) => e)).toEqual(['a', 'b', 'c']);
    recevoir('d');
    vi.advanceTimersToNextFrame();
    expect(appliquer.mock.calls.map(([e]) => e)).toEqual(['a', 'b', 'c', 'd']);
    // The frame's timer was cancelled: nothing is applied twice.
    vi.advanceTimersByTime(500);
    expect(appliquer).toHaveBeenCalledTimes(4);
  });

  it('without frames (a hidden window), the timer applies them', () => {
    const appliquer = vi.fn();
    const { recevoir } = regrouperParImage(appliquer, { attenteMax: 100 });
    vi.spyOn(globalThis, 'requestAnimationFrame').mockImplementation(() => 0);
    recevoir('accord');
    vi.advanceTimersByTime(99);
    expect(appliquer).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(appliquer).toHaveBeenCalledExactlyOnceWith('accord');
  });

  it('a failing event is reported and the others are still applied; vider applies at once', () => {
    const signale = vi.fn();
    vi.stubGlobal('reportError', signale);
    const appliquer = vi.fn((e) => {
      if (e === 'mauvais') throw new Error('illisible');
    });
    const { recevoir, vider } = regrouperParImage(appliquer);
    ['a', 'mauvais', 'b'].forEach(recevoir);
    vider();
    expect(appliquer.mock.calls.map(([e]) => e)).toEqual(['a', 'mauvais', 'b']);
    expect(signale).toHaveBeenCalledExactlyOnceWith(new Error('illisible'));
    vi.advanceTimersToNextFrame();
    vi.advanceTimersByTime(500);
    expect(appliquer).toHaveBeenCalledTimes(3);
    vi.unstubAllGlobals();
  });

  it('hands the frame\'s events to `fusionner` first and applies what it gives', () => {
    const appliquer = vi.fn();
    const fusionner = vi.fn((lot) => [lot.join('')]);
    const { recevoir } = regrouperParImage(appliquer, { fusionner });
    ['a', 'b'].forEach(recevoir);
    vi.advanceTimersToNextFrame();
    expect(fusionner).toHaveBeenCalledExactlyOnceWith(['a', 'b']);
    expect(appliquer.mock.calls).toEqual([['ab']]);
  });
});
