// Calls of the console's JSON API. Every answer is HTTP 200 with `result`
// and `errorMessage`; a session answer sends the administrator back to the
// sign-in page. Only relative addresses are used: nothing leaves the origin.
import { signal } from './state';

export interface Generic {
  result: string;
  errorMessage: string | null;
}

export class ApiError extends Error {
  constructor(public result: string, message: string) {
    super(message);
  }
}

const SESSION_KEY = 'talvex.session';
const USER_KEY = 'talvex.user';

export const session = signal<string | null>(sessionStorage.getItem(SESSION_KEY));
export const signedInUser = signal<string>(sessionStorage.getItem(USER_KEY) || '');
// Set when a session ended on its own, shown on the sign-in page.
export const sessionNotice = signal<string>('');

export function setSession(id: string | null, user = ''): void {
  if (id) {
    sessionStorage.setItem(SESSION_KEY, id);
    sessionStorage.setItem(USER_KEY, user);
  } else {
    sessionStorage.removeItem(SESSION_KEY);
    sessionStorage.removeItem(USER_KEY);
  }
  signedInUser.value = id ? user : '';
  session.value = id;
}

export function expireSession(text = 'Your session has expired. Please sign in again.'): void {
  if (!session.value) return;
  sessionNotice.value = text;
  setSession(null);
}

// Posts body to path and answers the JSON, or throws ApiError with the
// server's own text when `result` is not SUCCESS (or one of okResults).
export async function post<T extends Generic>(path: string, body: object, okResults: string[] = []): Promise<T> {
  let res: Response;
  try {
    res = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      credentials: 'same-origin',
    });
  } catch (e) {
    throw new ApiError('NETWORK', 'The console cannot be reached: ' + (e as Error).message);
  }
  if (!res.ok) throw new ApiError('HTTP', `The console answered HTTP ${res.status}`);
  let answer: T;
  try {
    answer = (await res.json()) as T;
  } catch {
    throw new ApiError('HTTP', 'The console answered something that is not JSON');
  }
  if (answer.result === 'SUCCESS' || okResults.includes(answer.result)) return answer;
  if (answer.result === 'SESSIONID' && path.startsWith('/mgmt/')) expireSession();
  throw new ApiError(answer.result, answer.errorMessage || answer.result);
}

// A management call with the session of the signed-in administrator.
export function mgmt<T extends Generic>(op: string, body: object = {}, okResults: string[] = []): Promise<T> {
  return post<T>('/mgmt/' + op, { sessionID: session.value, ...body }, okResults);
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

// True when the route is still a placeholder of the console.
export function notImplemented(e: unknown): boolean {
  return e instanceof ApiError && e.message === 'Not implemented';
}
