// Physical keys (KeyboardEvent.code) to the key names the agent understands.
// The names are the codes of the physical keys, so the layout the technician
// types with never matters; codes outside this list are not sent.
export const KEY_NAMES = Object.freeze([
  'KeyA', 'KeyB', 'KeyC', 'KeyD', 'KeyE', 'KeyF', 'KeyG', 'KeyH', 'KeyI', 'KeyJ', 'KeyK', 'KeyL', 'KeyM',
  'KeyN', 'KeyO', 'KeyP', 'KeyQ', 'KeyR', 'KeyS', 'KeyT', 'KeyU', 'KeyV', 'KeyW', 'KeyX', 'KeyY', 'KeyZ',
  'Digit0', 'Digit1', 'Digit2', 'Digit3', 'Digit4', 'Digit5', 'Digit6', 'Digit7', 'Digit8', 'Digit9',
  'Numpad0', 'Numpad1', 'Numpad2', 'Numpad3', 'Numpad4', 'Numpad5', 'Numpad6', 'Numpad7', 'Numpad8', 'Numpad9',
  'F1', 'F2', 'F3', 'F4', 'F5', 'F6', 'F7', 'F8', 'F9', 'F10', 'F11', 'F12',
  'F13', 'F14', 'F15', 'F16', 'F17', 'F18', 'F19', 'F20', 'F21', 'F22', 'F23', 'F24',
  'Enter', 'NumpadEnter', 'Escape', 'Backspace', 'Tab', 'Space', 'Minus', 'Equal', 'BracketLeft',
  'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Backquote', 'Comma', 'Period', 'Slash',
  'IntlBackslash', 'CapsLock', 'ScrollLock', 'NumLock', 'Pause', 'PrintScreen',
  'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight',
  'MetaLeft', 'MetaRight', 'ContextMenu', 'Insert', 'Delete', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight',
  'NumpadDivide', 'NumpadMultiply', 'NumpadSubtract', 'NumpadAdd', 'NumpadDecimal',
]);

const NAMES = new Set(KEY_NAMES);

// Older browsers report the Windows keys by their former names.
const ALIASES = new Map([['OSLeft', 'MetaLeft'], ['OSRight', 'MetaRight']]);

// The agent's key name for a KeyboardEvent.code, or null when it has none.
export function keyNameForCode(code) {
  if (typeof code !== 'string') return null;
  if (NAMES.has(code)) return code;
  return ALIASES.get(code) ?? null;
}

// Combinations a browser cannot send itself: pressed in order, released in reverse.
export const CHORDS = Object.freeze([
  { label: 'Ctrl+Alt+Del', keys: ['ControlLeft', 'AltLeft', 'Delete'] },
  { label: 'Alt+Tab', keys: ['AltLeft', 'Tab'] },
  { label: 'Alt+F4', keys: ['AltLeft', 'F4'] },
  { label: 'Win', keys: ['MetaLeft'] },
  { label: 'Win+R', keys: ['MetaLeft', 'KeyR'] },
  { label: 'Ctrl+Esc', keys: ['ControlLeft', 'Escape'] },
  { label: 'PrtSc', keys: ['PrintScreen'] },
]);
