// Highlighting for Vek that follows the way the translator cuts words, so that the page shows the
// surprises: in `variable` only `var` is a keyword and the `i` after it is dropped, `myvar` is a
// plain name, and whitespace does not end a word.
import { StreamLanguage } from '@codemirror/language';
import { tags } from '@lezer/highlight';

const keywords = [
  'var', 'if', 'while', 'switch', 'for', 'each', 'func', 'true', 'false', 'case', 'default',
  'return', 'sqf',
];
const delimiters = '=;{}()<>!,:&|$';
const whitespace = ' \t';  // a newline never reaches the tokenizer: it ends the line

function isDelimiter(c) {
  return c !== undefined && delimiters.includes(c);
}

// The keyword the text from the stream's position begins with, in any case, or null.
function keywordAt(stream) {
  const ahead = stream.string.slice(stream.pos, stream.pos + 7).toLowerCase();
  for (const k of keywords) if (ahead.startsWith(k)) return k;
  return null;
}

const vek = {
  name: 'vek',
  startState: () => ({
    blockComment: false,
    wordOpen: false,  // a word is pending, so a keyword cannot start here
    afterKeyword: false,  // the next byte is thrown away unless it is a delimiter
    inSqf: false,  // between `sqf:` and the closing `sqf`
    sqfOpening: false,  // a `sqf` keyword was read; a `:` opens inline SQF
  }),
  copyState: (s) => ({ ...s }),
  token(stream, state) {
    // The byte after a keyword at the end of a line is the newline.
    if (stream.sol()) state.afterKeyword = false;
    if (state.blockComment) {
      if (stream.skipTo('*/')) {
        stream.pos += 2;
        state.blockComment = false;
      } else {
        stream.skipToEnd();
      }
      return 'comment';
    }
    if (stream.match('//')) {
      stream.skipToEnd();
      return 'comment';
    }
    if (stream.match('/*')) {
      // The `*` of the opening also closes: `/*/` is a whole comment.
      if (stream.eat('/')) return 'comment';
      state.blockComment = true;
      return 'comment';
    }
    const c = stream.peek();
    if (state.afterKeyword) {
      state.afterKeyword = false;
      if (!isDelimiter(c)) {
        stream.next();
        return whitespace.includes(c) ? null : 'dropped';
      }
    }
    if (whitespace.includes(c)) {
      stream.eatWhile((ch) => whitespace.includes(ch));
      return null;
    }
    if (isDelimiter(c)) {
      stream.next();
      state.wordOpen = false;
      if (c === ':' && state.sqfOpening) {
        state.sqfOpening = false;
        state.inSqf = true;
        return 'sqfMarker';
      }
      state.sqfOpening = false;
      if (c === '$' && !state.inSqf) {
        // A built-in command: the name that follows, up to the next delimiter.
        return 'commandSign';
      }
      if (state.inSqf) return 'sqfText';
      if ('{}'.includes(c)) return 'brace';
      if ('()'.includes(c)) return 'paren';
      if (';,:'.includes(c)) return 'separator';
      return 'operator';
    }
    const keyword = state.wordOpen ? null : keywordAt(stream);
    if (keyword) {
      const text = stream.string.slice(stream.pos, stream.pos + keyword.length);
      stream.pos += keyword.length;
      state.afterKeyword = true;
      if (state.inSqf) {
        if (text === 'sqf') {
          state.inSqf = false;
          return 'sqfMarker';
        }
        return 'sqfText';
      }
      if (text === 'sqf') {
        state.sqfOpening = true;
        return 'sqfMarker';
      }
      state.sqfOpening = false;
      if (text !== keyword) return 'upperKeyword';
      return keyword === 'true' || keyword === 'false' ? 'bool' : 'keyword';
    }
    const start = stream.pos;
    const afterCommandSign = start > 0 && stream.string[start - 1] === '$' && !state.inSqf;
    stream.eatWhile((ch) => !isDelimiter(ch) && !whitespace.includes(ch) && ch !== '/');
    if (stream.pos === start) stream.next();  // a lone `/`
    state.wordOpen = true;
    state.sqfOpening = false;
    if (state.inSqf) return 'sqfText';
    if (afterCommandSign) return 'command';
    // `else` is no keyword to the cutting rules, only a word the parser looks for after a block:
    // in `else if` the words run together and it is not one.
    if (stream.current() === 'else' && isDelimiter(stream.string.slice(stream.pos).trimStart()[0])) {
      return 'keyword';
    }
    return /^[0-9.]+$/.test(stream.current()) ? 'number' : 'name';
  },
  // A newline is whitespace, and a comment takes the one it ends on: a pending word stays pending.
  blankLine: (state) => {
    state.afterKeyword = false;
  },
  tokenTable: {
    comment: tags.comment,
    keyword: tags.keyword,
    upperKeyword: tags.invalid,
    bool: tags.bool,
    dropped: tags.deleted,
    brace: tags.brace,
    paren: tags.paren,
    separator: tags.separator,
    operator: tags.operator,
    commandSign: tags.special(tags.function(tags.variableName)),
    command: tags.special(tags.function(tags.variableName)),
    sqfMarker: tags.processingInstruction,
    sqfText: tags.string,
    number: tags.number,
    name: tags.variableName,
  },
  languageData: { commentTokens: { line: '//', block: { open: '/*', close: '*/' } } },
};

export const vekLanguage = StreamLanguage.define(vek);
