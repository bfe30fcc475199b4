import { describe, expect, it } from 'vitest';
import { subfolderSearch } from './rowMenu';

describe('subfolderSearch', () => {
  it.each([
    ['http://127.0.0.1:8080/', '127.0.0.1:8080'],
    ['https://shop.example', 'shop.example'],
    ['https://shop.example/?page=2', 'shop.example'],
    ['https://shop.example/blog/post-1', '/blog/'],
    ['https://shop.example/about', '/about/'],
    ['https://shop.example//x/y', '/x/'],
  ])('%s filters by %s', (url, search) => {
    expect(subfolderSearch(url)).toBe(search);
  });
});
