// Client-side pages under the paths that the console rewrites to the start
// document, so that a reload or a bookmark lands on the same page.
import { signal } from './state';

export interface Location {
  path: string;
  query: URLSearchParams;
}

function current(): Location {
  return { path: location.pathname, query: new URLSearchParams(location.search) };
}

export const route = signal<Location>(current());

export function navigate(to: string, replace = false): void {
  const url = new URL(to, location.origin);
  if (url.origin !== location.origin) return;
  if (replace) history.replaceState(null, '', url.pathname + url.search);
  else history.pushState(null, '', url.pathname + url.search);
  route.value = current();
  window.scrollTo(0, 0);
}

window.addEventListener('popstate', () => {
  route.value = current();
});

// Follows clicks on same-origin links without reloading the page.
export function onLinkClick(e: MouseEvent): void {
  if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
  const a = (e.target as Element).closest('a');
  if (!a || a.target || a.hasAttribute('download')) return;
  const href = a.getAttribute('href');
  if (!href || !href.startsWith('/')) return;
  e.preventDefault();
  navigate(href);
}
