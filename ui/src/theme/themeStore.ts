// The theme store: one per page. The theme lives in the root element's data-theme attribute (the
// stylesheet keys every colour on it), in local storage for the next load, and, for the main window
// only, in the native window's appearance and background.

import { useSyncExternalStore } from "react";
import { emit, isInShell, listen, windowLabel, type UnlistenFn } from "../lib/bridge";
import { setWindowBackground, setWindowTheme } from "../lib/window";

export type Theme = "light" | "dark";

export const THEME_STORAGE_KEY = "zdv_theme";
export const THEME_EVENT = "theme-changed";

const isTheme = (v: unknown): v is Theme => v === "light" || v === "dark";

/** The theme a page starts with: its ?theme= query when valid, else local storage ("light" or dark). */
export function readInitialTheme(search: string = location.search): Theme {
  const fromQuery = new URLSearchParams(search).get("theme");
  if (isTheme(fromQuery)) return fromQuery;
  try {
    return localStorage.getItem(THEME_STORAGE_KEY) === "light" ? "light" : "dark";
  } catch {
    return "dark";
  }
}

/** Keeps the main window's own chrome and background in step with the page. */
async function syncNativeWindow(theme: Theme): Promise<void> {
  if (!isInShell() || windowLabel() !== "main") return;
  const paper = getComputedStyle(document.documentElement).getPropertyValue("--c-paper").trim();
  await Promise.all([
    setWindowTheme(theme).catch((err: unknown) => {
      console.warn("[theme] Could not update native appearance:", err);
    }),
    paper
      ? setWindowBackground(paper).catch((err: unknown) => {
          console.warn("[theme] Could not update window background:", err);
        })
      : Promise.resolve(),
  ]);
}

export interface ThemeStore {
  current(): Theme;
  /** Puts the current theme on the page and the native window (at page start). */
  apply(): Promise<void>;
  /** Makes `theme` current in this page only. */
  set(theme: Theme): Promise<void>;
  /** Sets the theme here and tells every window ("theme-changed"). */
  setAndAnnounce(theme: Theme): Promise<void>;
  toggle(): Promise<void>;
  subscribe(listener: () => void): () => void;
}

export function createThemeStore(initial: Theme = readInitialTheme()): ThemeStore {
  let theme = initial;
  const listeners = new Set<() => void>();

  const store: ThemeStore = {
    current: () => theme,
    apply() {
      document.documentElement.setAttribute("data-theme", theme);
      return syncNativeWindow(theme);
    },
    set(next) {
      theme = next;
      try {
        localStorage.setItem(THEME_STORAGE_KEY, next);
      } catch {
        // a page without storage still switches; the choice is lost at the next load
      }
      document.documentElement.setAttribute("data-theme", next);
      const synced = syncNativeWindow(next);
      for (const l of [...listeners]) l();
      return synced;
    },
    async setAndAnnounce(next) {
      await store.set(next);
      await emit(THEME_EVENT, next).catch(() => {});
    },
    toggle() {
      return store.setAndAnnounce(theme === "dark" ? "light" : "dark");
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return store;
}

let pageStore: ThemeStore | null = null;

/** This page's store, created on first use. */
export function themeStore(): ThemeStore {
  pageStore ??= createThemeStore();
  return pageStore;
}

/** Forgets the page's store (tests load several pages in one process). */
export function resetThemeStoreForTests(): void {
  pageStore = null;
}

/** The current theme and the toggle; re-renders on every change. */
export function useTheme(): { theme: Theme; toggle: () => Promise<void> } {
  const store = themeStore();
  const theme = useSyncExternalStore(store.subscribe, store.current, store.current);
  return { theme, toggle: store.toggle };
}

/**
 * For the overlay and copilot pages: apply a theme another window announces. Resolves with the call
 * that stops following; outside the shell there is nothing to follow.
 */
export async function followAnnouncedTheme(store: ThemeStore = themeStore()): Promise<UnlistenFn> {
  if (!isInShell()) return () => {};
  return listen(THEME_EVENT, (e) => {
    if (isTheme(e.payload) && e.payload !== store.current()) void store.set(e.payload);
  });
}
